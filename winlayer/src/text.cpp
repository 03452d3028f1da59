/*
 * Measures single lines of text with pango over a FreeType font map, while fontconfig supplies the
 * installed fonts. A TextFactory owns one font map and one context. A FontCollection shares one
 * reference to a fontconfig configuration, and measure_line points the factory's map at that
 * configuration before laying out. Each measurement builds a throwaway layout, so the map's
 * configuration is the only state carried between calls.
 */
#include "winlayer/src/text.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>
#include <pango/pangoft2.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace winlayer {

struct FontCollection::Fonts {
  FcConfig* config = nullptr;  // one reference held
  ~Fonts() {
    if (config) FcConfigDestroy(config);
  }
};

struct TextFactory::Layouts {
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  ~Layouts() {
    // The context is released before the font map it was created from.
    if (context) g_object_unref(context);
    if (font_map) g_object_unref(font_map);
  }
};

namespace {

// fontconfig's configuration is process-wide and loaded once; it is thread-safe after that.
bool fontconfig_ready() {
  static std::once_flag once;
  static bool ready = false;
  // A failed FcInit is remembered because call_once does not run again, so every later create
  // fails the same way.
  std::call_once(once, [] { ready = FcInit() == FcTrue; });
  return ready;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct FreeDescription {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct FreeText {
  void operator()(gchar* t) const { g_free(t); }
};

}  // namespace

TextFactory::TextFactory(std::unique_ptr<Layouts> layouts) : layouts_(std::move(layouts)) {}
TextFactory::~TextFactory() = default;

Result<std::unique_ptr<TextFactory>, std::string> TextFactory::create() {
  if (!fontconfig_ready()) return err(std::string("fontconfig could not be initialised"));
  auto layouts = std::make_unique<Layouts>();
  layouts->font_map = pango_ft2_font_map_new();
  // On each early return the unique_ptr frees whatever the Layouts already holds.
  if (!layouts->font_map) return err(std::string("pango gave no font map"));
  // Pixel sizes are absolute, so the resolution only matters for point sizes; 96 is a DIP.
  pango_ft2_font_map_set_resolution(PANGO_FT2_FONT_MAP(layouts->font_map), 96, 96);
  layouts->context = pango_font_map_create_context(layouts->font_map);
  if (!layouts->context) return err(std::string("pango gave no context"));
  pango_context_set_base_dir(layouts->context, PANGO_DIRECTION_WEAK_LTR);
  return std::unique_ptr<TextFactory>(new TextFactory(std::move(layouts)));
}

FontCollection TextFactory::system_font_collection() const {
  auto fonts = std::make_shared<FontCollection::Fonts>();
  // The reference taken here is dropped by the Fonts destructor once the last FontCollection
  // sharing it is gone.
  fonts->config = FcConfigReference(nullptr);  // the current (system) configuration
  return FontCollection(std::move(fonts));
}

LineMetrics TextFactory::measure_line(const FontCollection& fonts, std::string_view family, float size,
                                      std::string_view text) const {
  // NaN, infinities, zero and negative sizes all give zero width and height.
  if (!std::isfinite(size) || size <= 0) return {};
  size = std::min(size, kLargestTextSize);
  auto* fc_map = PANGO_FC_FONT_MAP(layouts_->font_map);
  FcConfig* config = fonts.fonts() ? fonts.fonts()->config : nullptr;
  // The map is touched only when the configuration differs, and pango_context_changed makes the
  // context drop fonts chosen under the old one.
  if (config && pango_fc_font_map_get_config(fc_map) != config) {
    pango_fc_font_map_set_config(fc_map, config);
    pango_context_changed(layouts_->context);
  }

  std::unique_ptr<PangoLayout, Unref> layout(pango_layout_new(layouts_->context));
  std::unique_ptr<PangoFontDescription, FreeDescription> description(pango_font_description_new());
  std::string family_text(family);
  pango_font_description_set_family(description.get(), family_text.c_str());
  // Absolute sizes are in pango units: 12 px becomes 12 × PANGO_SCALE = 12 × 1024 = 12288.
  pango_font_description_set_absolute_size(description.get(), double(size) * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), description.get());
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  // A width of -1 turns wrapping off, so the extents are those of a single line.
  pango_layout_set_width(layout.get(), -1);
  pango_layout_set_auto_dir(layout.get(), TRUE);
  // pango warns about invalid UTF-8 and drops the text; replacement characters (for a NUL
  // too) keep every character measured.
  std::unique_ptr<gchar, FreeText> valid(
      text.empty() ? g_strdup("") : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  pango_layout_set_text(layout.get(), valid.get(), -1);

  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  // Logical extents come back in pango units and are scaled down to pixels; a negative extent is
  // clamped to zero.
  return {std::max(0.0f, float(logical.width) / PANGO_SCALE), std::max(0.0f, float(logical.height) / PANGO_SCALE)};
}

}  // namespace winlayer
