#include "platform/message_sink.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace lumikit::platform {

namespace {

std::mutex g_sinkMutex;
MessageSink g_sink;  // empty: the default sink

void WriteToStderr(std::string_view text) {
    // One line per message, whatever line ending the text brings.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void ShowMessage(std::string_view text) {
    MessageSink sink;
    {
        std::lock_guard lock(g_sinkMutex);
        sink = g_sink;
    }
    // Called outside the lock so that a sink may itself replace the sink.
    if (sink)
        sink(text);
    else
        WriteToStderr(text);
}

MessageSink SetMessageSink(MessageSink sink) {
    std::lock_guard lock(g_sinkMutex);
    return std::exchange(g_sink, std::move(sink));
}

}  // namespace lumikit::platform
