/*
 * Builds a Material from an assimp material: its colour factor and the first base-colour or
 * diffuse texture with its wrap modes. textureFor resolves a reference to an embedded texture or
 * to a file beside the scene, passes files through the FileGuard before reading them, and caches
 * each loaded or failed result under one key in the shared texture cache.
 */
#include "import_context.h"

namespace pryn::render::import {

namespace {

// mHeight 0 marks a compressed texture of mWidth bytes whose hint names its codec; with no hint it
// is read as PNG.
bool decodeEmbedded(const aiTexture& t, Image& image, std::string& error, const std::string& space) {
  if (t.mHeight == 0) {
    std::string hint(t.achFormatHint);
    if (hint.empty()) hint = "png";
    return readImageMemory(t.pcData, t.mWidth, hint, image, error, space);
  }
  // Uncompressed texels are BGRA bytes.
  image.width = static_cast<int32_t>(t.mWidth);
  image.height = static_cast<int32_t>(t.mHeight);
  // Casting to size_t before multiplying keeps width × height × 4 from overflowing 32-bit
  // arithmetic.
  image.rgba.resize(static_cast<size_t>(t.mWidth) * t.mHeight * 4);
  for (size_t i = 0; i < static_cast<size_t>(t.mWidth) * t.mHeight; ++i) {
    const aiTexel& p = t.pcData[i];
    image.rgba[i * 4 + 0] = p.r / 255.0f;
    image.rgba[i * 4 + 1] = p.g / 255.0f;
    image.rgba[i * 4 + 2] = p.b / 255.0f;
    image.rgba[i * 4 + 3] = p.a / 255.0f;
  }
  return decodeTexels(image, error, space);
}

int32_t textureFor(FileContext& ctx, const std::string& ref, const std::string& materialName) {
  const aiTexture* embedded = ctx.ai->GetEmbeddedTexture(ref.c_str());
  std::string key;
  std::filesystem::path file;
  if (embedded) {
    key = ctx.path.string() + "#" + ref;
  } else {
    std::string portable = ref;
    for (char& c : portable)
      if (c == '\\') c = '/';
    file = std::filesystem::path(portable);
    if (file.is_relative()) file = ctx.path.parent_path() / file;
    // Normalising makes "a/../t.png" and "t.png" share one cache entry, while embedded textures
    // are keyed by the scene path, "#" and the reference.
    key = file.lexically_normal().string();
  }
  // A cached -1 is returned as well, so a texture that failed to load is neither read nor reported
  // again.
  if (auto it = ctx.textureCache->find(key); it != ctx.textureCache->end()) return it->second;
  if (!embedded) {
    // Every format's textures are checked here, before they are read: the importers only name them.
    noteNamed(*ctx.out, key);
    // Without a guard nothing is refused, and only the first refusal is kept in ctx.refusal, which
    // fails the import.
    const std::string why = ctx.guard ? ctx.guard->refusal(file, "texture \"" + ref + "\" of material \"" + materialName + "\"") : "";
    if (!why.empty()) {
      if (ctx.refusal.empty()) ctx.refusal = why;
      return -1;
    }
  }
  Image image;
  std::string error;
  const bool ok = embedded ? decodeEmbedded(*embedded, image, error, ctx.textureSpace)
                            : readImage(file.string(), image, error, ctx.textureSpace);
  int32_t index = -1;
  if (ok) {
    if (image.nonFinite > 0)
      ctx.out->warnings.push_back((embedded ? ctx.path.string() + ": embedded texture \"" + ref + "\"" : key) + ": " +
                                  std::to_string(image.nonFinite) +
                                  " pixels are not finite (NaN or infinite); they count as transparent");
    index = static_cast<int32_t>(ctx.out->textures.size());
    ctx.out->textures.push_back(std::move(image));
    if (!embedded) noteInput(*ctx.out, key);
  } else {
    ctx.out->warnings.push_back(ctx.path.string() + ": texture \"" + ref + "\" of material \"" + materialName +
                                "\" not loaded (" + error + "); the material's colour is used alone");
  }
  (*ctx.textureCache)[key] = index;
  return index;
}

Wrap wrapOf(aiTextureMapMode mode) {
  switch (mode) {
    case aiTextureMapMode_Clamp:
    case aiTextureMapMode_Decal:
      return Wrap::Clamp;
    case aiTextureMapMode_Mirror:
      return Wrap::Mirror;
    default:
      return Wrap::Repeat;
  }
}

}  // namespace

Material materialOf(FileContext& ctx, const aiMaterial& mat) {
  Material m;
  m.name = mat.GetName().C_Str();
  aiColor4D c;
  if (mat.Get(AI_MATKEY_BASE_COLOR, c) == AI_SUCCESS) {
    m.factor = {c.r, c.g, c.b, c.a};
  } else {
    // With no base colour, the diffuse colour sets RGB and the opacity, when present, sets alpha,
    // even if no diffuse colour was found.
    if (mat.Get(AI_MATKEY_COLOR_DIFFUSE, c) == AI_SUCCESS) m.factor = {c.r, c.g, c.b, 1.0f};
    float opacity = 1;
    if (mat.Get(AI_MATKEY_OPACITY, opacity) == AI_SUCCESS) m.factor[3] = opacity;
  }
  aiString path;
  aiTextureMapMode modes[2] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
  // Base-colour textures take precedence over diffuse ones, and only slot 0 of the first type
  // found is used.
  for (aiTextureType type : {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE}) {
    if (mat.GetTexture(type, 0, &path, nullptr, nullptr, nullptr, nullptr, modes) == AI_SUCCESS) {
      m.texture = textureFor(ctx, path.C_Str(), m.name);
      m.wrapU = wrapOf(modes[0]);
      m.wrapV = wrapOf(modes[1]);
      break;
    }
  }
  return m;
}

}  // namespace pryn::render::import
