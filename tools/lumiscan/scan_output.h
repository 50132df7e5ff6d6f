// Where a scan's image goes: standard output, or a file written under a temporary name
// beside it and renamed into place only when the scan is complete. A scan that fails
// leaves the old file (or none) under the name, and keeps the lines it has as
// "<name>.partial.<ext>".
#pragma once

#include <memory>
#include <string>

#include "colour_writer.h"
#include "image_writer.h"
#include "platform/staged_file.h"

namespace lumiscan {

class ScanOutput {
public:
    // An empty path is standard output. Creates the temporary file at once, so that an
    // output that cannot be written is found before the scanner moves (throws a ToolError).
    // `colour`: the profile the file carries and the conversion of its pixels; `pdf`: what a
    // PDF carries beyond its images.
    ScanOutput(const std::string& path, ImageFormat format, const OutputColour& colour = {},
               const PdfOptions& pdf = {});
    ~ScanOutput();

    ImageWriter& Writer() { return *m_writer; }
    const std::string& Name() const { return m_name; }

    // Finishes the image and moves it into place; throws a ToolError when that fails.
    void Commit();
    // After a failed scan: finishes what arrived and keeps it under the partial name.
    // Returns a sentence for the user, empty when nothing was kept.
    std::string KeepPartial();

    // "scan.png" -> "scan.partial.png".
    static std::string PartialName(const std::string& path);

private:
    std::string m_name;  // for messages
    bool m_toStdout;
    lumikit::platform::StagedFile m_staged;
    std::unique_ptr<ImageWriter> m_writer;
    bool m_done = false;
    int m_direct = -1;   // a device or pipe given as the output
    std::string m_temp;  // the temporary file, as registered for the signal handler
};

}  // namespace lumiscan
