// Synthetic interlaced-ISO frames with known truth (being written).
#pragma once
