/*
 * Reports a routine as unavailable in this build and returns failure code 3.
 */
#include "frame/zplace.h"
#include "frame/zmem.h"
#include "frame/host/rqbind.h"

int zplaceholder(const char *routine)
{
    rqinterr("%s is not available in this build of the module", routine);
    return ZRC_FAIL;
}
