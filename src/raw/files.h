// File tests shared by the driver and the tool bridges.
#pragma once

// 1 when the named file can be opened for reading (it is closed again), else 0.
int is_file(const char* name);
