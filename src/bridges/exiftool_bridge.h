// Everything lumaweave asks of or tells exiftool.
#pragma once

// Canon model id of the raw file `path`, low 12 bits only (0 .. 0xFFF).
// When exiftool cannot be started or prints no number: a warning and the
// EOS 5D Mark III id 0x285.
int get_model_id(const char* path);
