#include "sif_fixture.h"
