#include "framegen.h"
