// One window's settings in the configuration. Every member's initialiser is the shell's default,
// so a definition that states only some settings gets the defaults for the rest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvane::context {

// Defaults to the embedded page "index.html". With kind External, value holds a URL text instead,
// and the defaulted comparison checks both members.
struct PageRef {
    enum class Kind { App, External };
    Kind kind = Kind::App;
    std::string value = "index.html";  // an embedded page path, or a URL text

    friend bool operator==(const PageRef&, const PageRef&) = default;
};

// Presence means overflow prevention is on, and an unset margin means it is on without a margin.
// An optional PreventOverflow therefore has three states: unset, on, and on with a margin.
struct PreventOverflow {
    std::optional<double> margin;  // on, or on with a margin
    friend bool operator==(const PreventOverflow&, const PreventOverflow&) = default;
};

// Each channel defaults to 0, alpha included, so a default Rgba is fully transparent black.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// These enums are held either as optional members, where unset states no choice, or with an
// initialiser that picks an enumerator, as title_bar_style and scroll_bar_style do.
enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class NewWindowResponse { Deny, Allow, AllowInSameWindow };

// The trailing numbers count the members in declaration order, 1 to 66, so inserting a member
// shifts every number after it. A new member also needs an initialiser to keep the rule that
// unstated settings take the defaults.
struct WindowDefinition {
    std::string label = "main";                               // 1
    bool create = true;                                       // 2
    PageRef url;                                              // 3
    std::optional<std::string> user_agent;                    // 4
    bool drag_drop_enabled = true;                            // 5
    bool center = false;                                      // 6
    // An unset x or y means no position was stated, unlike 0, which is a position.
    std::optional<double> x;                                  // 7
    std::optional<double> y;                                  // 8
    // With no settings stated, a window is 800 by 600, labelled "main", titled "Tolvane Shell" and
    // loads index.html.
    double width = 800;                                       // 9
    double height = 600;                                      // 10
    std::optional<double> min_width;                          // 11
    std::optional<double> min_height;                         // 12
    std::optional<double> max_width;                          // 13
    std::optional<double> max_height;                         // 14
    std::optional<PreventOverflow> prevent_overflow;          // 15
    bool resizable = true;                                    // 16
    bool maximizable = true;                                  // 17
    bool minimizable = true;                                  // 18
    bool closable = true;                                     // 19
    std::string title = "Tolvane Shell";                      // 20
    bool fullscreen = false;                                  // 21
    bool focus = true;                                        // 22
    bool focusable = true;                                    // 23
    bool transparent = false;                                 // 24
    bool maximized = false;                                   // 25
    bool visible = true;                                      // 26
    bool decorations = true;                                  // 27
    bool always_on_bottom = false;                            // 28
    bool always_on_top = false;                               // 29
    bool visible_on_all_workspaces = false;                   // 30
    bool content_protected = false;                           // 31
    bool skip_taskbar = false;                                // 32
    std::optional<std::string> window_classname;              // 33
    bool no_redirection_bitmap = false;                       // 34
    // Unset means no theme is stated, which is not the same as Light.
    std::optional<Theme> theme;                               // 35
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;   // 36
    std::optional<std::array<double, 2>> traffic_light_position;  // 37
    bool hidden_title = false;                                // 38
    bool accept_first_mouse = false;                          // 39
    std::optional<std::string> tabbing_identifier;            // 40
    std::optional<std::string> additional_browser_args;       // 41
    bool shadow = true;                                       // 42
    std::optional<std::string> window_effects;                // 43
    bool incognito = false;                                   // 44
    std::optional<std::string> parent;                        // 45
    std::optional<std::string> proxy_url;                     // 46
    bool zoom_hotkeys_enabled = false;                        // 47
    bool browser_extensions_enabled = false;                  // 48
    bool browser_accelerator_keys = true;                     // 49
    bool use_https_scheme = false;                            // 50
    // optional<bool> keeps three states: unset, where no choice was stated, plus true and false.
    std::optional<bool> devtools;                             // 51
    // Unset states no background colour, unlike a zeroed Rgba.
    std::optional<Rgba> background_color;                     // 52
    std::optional<BackgroundThrottling> background_throttling;  // 53
    bool javascript_disabled = false;                         // 54
    bool allow_link_preview = true;                           // 55
    bool disable_input_accessory_view = false;                // 56
    std::optional<std::string> data_directory;                // 57
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;  // 58
    std::optional<std::array<std::uint8_t, 16>> profile_identifier;     // 59
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;  // 60
    bool limit_navigations_to_app_domains = false;            // 61
    std::optional<std::string> activity_name;                 // 62
    std::optional<std::string> created_by_activity_name;      // 63
    std::optional<std::string> requested_by_scene_identifier; // 64
    bool general_autofill_enabled = true;                     // 65
    // Unless stated, requests for new windows get Deny.
    NewWindowResponse new_window_response = NewWindowResponse::Deny;  // 66

    // Compares all 66 members, doubles by ==. Two definitions that differ only in an optional
    // being unset or stated, such as devtools unset versus false, are unequal.
    friend bool operator==(const WindowDefinition&, const WindowDefinition&) = default;
};

}  // namespace tolvane::context
