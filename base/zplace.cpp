/*
 * Reports an unavailable routine as an internal error and returns ZRC_FAIL.
 */
#include "base/zplace.h"
#include "base/zmem.h"
#include "abi/rqbind.h"

int zplaceholder(const char *routine)
{
    rqinterr("%s is not available in this build of the module", routine);
    return ZRC_FAIL;
}
