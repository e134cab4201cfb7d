#include "import_context.h"

namespace pryn::render::import {

// FBX stores lengths in its declared unit (UnitScaleFactor centimetres per unit); the scene is
// brought to metres on its root.
void fbxToMetres(const aiScene& ai, host::Object& root) {
  double cmPerUnit = 1;
  if (ai.mMetaData) {
    float f = 0;
    double d = 0;
    if (ai.mMetaData->Get("UnitScaleFactor", f) && f > 0)
      cmPerUnit = f;
    else if (ai.mMetaData->Get("UnitScaleFactor", d) && d > 0)
      cmPerUnit = d;
  }
  const double s = cmPerUnit / 100;
  Matrix64 scale;
  scale.v1 = {s, 0, 0};
  scale.v2 = {0, s, 0};
  scale.v3 = {0, 0, s};
  root.local = host::multiply(scale, root.local);
}

}  // namespace pryn::render::import
