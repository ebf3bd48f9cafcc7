// The fixed Persian texts that the user sees, as UTF-8. The picker page shows the command's
// error replies in its status line.
#pragma once

#include <string_view>

namespace tolvane {

// The office window could not be opened or did not load (68 bytes).
inline constexpr std::string_view MSG_OFFICE_NOT_OPENED = "پنجرهٔ دفتر باز نشد. دوباره تلاش کنید.";
// The hosting kind is neither of the two (49 bytes).
inline constexpr std::string_view MSG_CHOOSE_KIND = "نوع میزبانی را انتخاب کنید.";
// Every refused office address, whatever the reason (101 bytes).
inline constexpr std::string_view MSG_OFFICE_ADDRESS = "نشانی HTTPS دفتر را بدون مسیر، نام کاربری یا رمز وارد کنید.";
// An office window is already open (82 bytes).
inline constexpr std::string_view MSG_CLOSE_OFFICE_FIRST = "برای تغییر سرور، ابتدا پنجرهٔ دفتر را ببندید.";
// No finished load on the office origin in time (135 bytes).
inline constexpr std::string_view MSG_CONNECT_FAILED = "اتصال به دفتر برقرار نشد. نشانی سرور، دسترسی شبکه و گواهی HTTPS را بررسی کنید.";

// The first part of the office window's title, by hosting kind.
inline constexpr std::string_view KIND_LABEL_SELF_HOSTED = "خودمیزبان";  // kind `organization`, 18 bytes
inline constexpr std::string_view KIND_LABEL_CLOUD = "ابری";  // kind `hosted`, 8 bytes

}  // namespace tolvane
