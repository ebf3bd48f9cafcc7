/*
 * Answers icon queries from the headless options: the metric as configured, and the resource only
 * for one id at a positive size, scaled from the configured icon.
 */
#include "tolvane/shell/icon_source.hpp"

#include "headless.hpp"

namespace tolvane::shell {

std::pair<int, int> system_icon_metric() { return headless::options().icon_metric; }

std::optional<context::Icon> load_icon_resource(int id, int width, int height) {
    auto icon = headless::options().icon_resource;
    if (id != 32512 || !icon || width <= 0 || height <= 0) return std::nullopt;
    // Nearest-neighbour scaling is enough for a test double.
    context::Icon out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.rgba.resize(out.width * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x) {
            // Nearest-neighbour mapping: a 16-wide icon scaled to 32 maps x=31 to 31*16/32=15.
            auto sx = x * icon->width / out.width, sy = y * icon->height / out.height;
            for (int c = 0; c < 4; ++c)
                out.rgba[(y * out.width + x) * 4 + c] = icon->rgba[(sy * icon->width + sx) * 4 + c];
        }
    return out;
}

}  // namespace tolvane::shell
