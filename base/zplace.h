// Routines that a later stage of the module builds answer through this
// until then: an internal-error line naming the routine, and ZRC_FAIL.
#pragma once
int zplaceholder(const char *routine);
