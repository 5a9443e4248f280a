// Notifications that websites showed and that the user chose to share. Their
// titles and bodies are website content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/json/json.h"

namespace ilvo::client {

// Plain values with no checks between them: an empty title or a `sequence` of 0 looks the same as
// a default-constructed member.
struct BrowserNotification {
  std::uint64_t sequence = 0;
  std::string session_id;
  std::string origin;
  std::string title;  // website content
  std::string body;   // website content
  std::string notification_id;
  bool persistent = false;
  std::string displayed_at;  // as the browser writes it
  std::string trust;         // the browser's trust label, carried unchanged

  // Compares all nine members, so two copies that differ only in `trust` or `displayed_at` are
  // unequal.
  friend bool operator==(const BrowserNotification&, const BrowserNotification&) = default;
};

// The notifications keep their order in the vector, and equality depends on it: the same entries
// in another order compare unequal.
struct BrowserNotificationListData {
  std::vector<BrowserNotification> notifications;
  // A label for the whole list, held apart from each entry's own `trust`; nothing here derives one
  // from the other.
  std::string trust;

  friend bool operator==(const BrowserNotificationListData&, const BrowserNotificationListData&) = default;
};

}  // namespace ilvo::client

template <>
inline constexpr auto kit::json::record<ilvo::client::BrowserNotification> = [] {
  using namespace kit::json;
  using ilvo::client::BrowserNotification;
  // The quoted keys are the JSON names, so renaming a member leaves the format alone while editing
  // a string changes it. No member is declared optional here.
  return Record{"BrowserNotification",
                field("sequence", &BrowserNotification::sequence),
                field("session_id", &BrowserNotification::session_id),
                field("origin", &BrowserNotification::origin),
                field("title", &BrowserNotification::title),
                field("body", &BrowserNotification::body),
                field("notification_id", &BrowserNotification::notification_id),
                field("persistent", &BrowserNotification::persistent),
                field("displayed_at", &BrowserNotification::displayed_at),
                field("trust", &BrowserNotification::trust)};
}();

// Entries of `notifications` go through the BrowserNotification record above, which must be
// declared before anything instantiates it.
template <>
inline constexpr auto kit::json::record<ilvo::client::BrowserNotificationListData> = [] {
  using namespace kit::json;
  using ilvo::client::BrowserNotificationListData;
  return Record{"BrowserNotificationListData", field("notifications", &BrowserNotificationListData::notifications),
                field("trust", &BrowserNotificationListData::trust)};
}();
