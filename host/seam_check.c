/* Compiled as C: the seam headers must stay plain C. */
#include "c4d_os.h"

int pryn_seam_check(void) { return (int)sizeof(C4D_OS) + (int)sizeof(Ray) + (int)sizeof(C4D_VideoPostPlugin); }
