// Where texts go that a desktop driver would show in a modal message box.
//
// A library has no window to put a box on, so the texts go to one replaceable sink:
// by default a line on stderr. Applications and tests install their own sink.
#pragma once

#include <functional>
#include <string_view>

namespace lumikit::platform {

using MessageSink = std::function<void(std::string_view text)>;

// Shows `text` through the current sink.
void ShowMessage(std::string_view text);

// Installs `sink` and returns the one it replaces; an empty sink restores the default
// (stderr). The sink is called on the thread that shows the message.
MessageSink SetMessageSink(MessageSink sink);

}  // namespace lumikit::platform
