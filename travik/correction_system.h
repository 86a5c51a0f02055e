#pragma once

// Correction tracking bound to this desktop.

#include "travik/correction_engine.h"

namespace travik {

CorrectionClock system_correction_clock();
CorrectionEngineSystem system_correction_engine();

}  // namespace travik
