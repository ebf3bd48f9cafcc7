/*
 * Supplies the window icon by decoding the program's embedded PNG and rescaling it to the
 * requested size as tightly packed 8-bit RGBA rows. The reported icon size is a fixed square, and
 * only one resource identifier is served.
 */
#include "tolvane/shell/icon_source.hpp"

#include <algorithm>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "compat.hpp"
#include "tolvane/context/generated.hpp"

namespace tolvane::shell {

namespace {
// The program's one icon resource, the identifier the context asks for.
constexpr int kIconResource = 32512;
// X11 has no system icon size; window managers scale what they get, and 48 is GTK's dialog size.
constexpr int kIconSize = 48;
}  // namespace

std::pair<int, int> system_icon_metric() { return {kIconSize, kIconSize}; }

std::optional<context::Icon> load_icon_resource(int id, int width, int height) {
    auto png = context::generated::icon_png();
    // A different identifier, an empty image or a non-positive size gives no icon.
    if (id != kIconResource || png.empty() || width <= 0 || height <= 0) return std::nullopt;

    webkitgtk::GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::nullopt;
    bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // The loader is closed even after a failed write, and both results are checked together.
    bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!written || !closed || !decoded) return std::nullopt;

    webkitgtk::GRef<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(decoded, width, height, GDK_INTERP_HYPER));
    if (!scaled) return std::nullopt;
    // FALSE keeps every pixel opaque and makes no colour transparent.
    webkitgtk::GRef<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return std::nullopt;

    context::Icon icon;
    icon.width = static_cast<std::uint32_t>(width);
    icon.height = static_cast<std::uint32_t>(height);
    icon.rgba.resize(icon.width * icon.height * 4);
    // Rows may be padded. At width 48 each row holds 192 bytes of pixels, but the rowstride can be
    // larger, so rows are copied one at a time.
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
    for (std::uint32_t y = 0; y < icon.height; ++y)
        std::copy_n(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), icon.width * 4,
                    icon.rgba.begin() + y * icon.width * 4);
    return icon;
}

}  // namespace tolvane::shell
