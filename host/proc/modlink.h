// The one door of the stand-in's procedure drivers into the module's own
// design routines, linked from the internal library (kovalder_internal), as
// a host's procedures share them: the effect-list actions and their parse
// state (zeffinstall, EffectAction), the design builder (zmoddef) and the
// levelization driver (zlev), the observation status and design rows of a
// levelized design (zobsstat, zdesrow), and the closed-form sums over a
// progression that Efron's tie correction shares with the fitter (zapsums).
// The loaded library stays the module that the
// host drives; this copy is set up once by its own mcn_main with the
// stand-in host (modlink_init), as the tests do.
#pragma once
#include "abi/rqmodule.h"
#include "design/zdesrow.h"
#include "design/zlev.h"
#include "design/zobsstat.h"
#include "modelspec/zeffact.h"
#include "modelspec/zmoddef.h"
#include "numeric/zapsum.h"

extern "C" const ImageInfo *mcn_main(RqHost *host, void *hostdata);

namespace sh {
// The handshake of the internal library's copy with the stand-in host.
void modlink_init();
}  // namespace sh
