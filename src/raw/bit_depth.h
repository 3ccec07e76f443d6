// Raw data of 10 or 12 bits per sample brought onto the 14-bit scale that
// every analysis and reconstruction stage assumes (black near 2048, the
// fixed provisional and floor levels, the EV tables).
#pragma once

#include "core/raw_record.h"

// Shifts every sample of the decoded frame left by 14 - bits (values beyond
// the depth's range clip at 16383) and prints "Bit depth       : ...".
// Nothing changes or is printed for 14 bits or more.
void scale_to_14_bits(raw_info_record* raw, int bits);
