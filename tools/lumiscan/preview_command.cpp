// lumiscan preview: the service's preview to file. It gives three images: the preview
// of the whole glass, the preview with the chosen mode and effects ("-effect"), and a
// thumbnail ("-thumbnail"), in the chosen format.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "command.h"
#include "scan_options.h"
#include "scan_output.h"
#include "scanner_session.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

struct PreviewOptions {
    std::string prefix = "preview";
};

// The service writes its working files into the current folder; a private folder keeps
// them out of the user's way.
class WorkFolder {
public:
    WorkFolder() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/lumiscan-preview-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            Fail(kExitOutput, std::string("no temporary folder: ") + std::strerror(errno));
        m_path = pattern;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_path);
    }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    std::filesystem::path m_previous;
};

// A BMP as the service writes it (bottom line first, blue-green-red) into an encoder.
void ConvertBmp(const std::string& bmp, ScanOutput& out) {
    CFile file;
    CDib dib;
    if (!file.Open(bmp.c_str(), CFile::modeRead) || !dib.ReadBmp(file))
        Fail(kExitTransfer, "the preview image " + bmp + " cannot be read. Next: preview again");
    unsigned short xDpi = 0, yDpi = 0;
    dib.GetDPI(&xDpi, &yDpi);
    const int bits = dib.GetNBit();
    if (bits != 1 && bits != 8 && bits != 24) Fail(kExitFailure, "the preview has an unexpected depth");
    const long width = dib.GetWidth(), height = dib.GetHeight(), stride = dib.GetLineByte();
    ImageWriter& w = out.Writer();
    if (!w.NewPage({static_cast<int>(width), static_cast<int>(height), bits, xDpi, yDpi}))
        Fail(kExitOutput, w.Error());
    std::vector<unsigned char> line(static_cast<size_t>(stride));
    for (long y = height - 1; y >= 0; --y) {
        const unsigned char* src = dib.GetImgBuf() + y * stride;
        std::memcpy(line.data(), src, static_cast<size_t>(stride));
        if (bits == 24)
            for (long x = 0; x < width; ++x) std::swap(line[3 * x], line[3 * x + 2]);
        if (!w.WriteLines(line.data(), 1, stride)) Fail(kExitOutput, w.Error());
    }
    out.Commit();
}

int Preview(const ToolContext& context, const PreviewOptions& p) {
    // --format, or PNG: a preview is for looking at.
    const ImageFormat checked = CheckScanOptions(*context.scan);
    const auto format =
        context.scan->format.empty() ? std::optional(ImageFormat::Png) : std::optional(checked);
    const std::string ext = "." + ImageFormatExtension(*format, 24);
    // All three outputs exist as temporary files before the scanner moves.
    ScanOutput preview(p.prefix + ext, *format);
    ScanOutput effect(p.prefix + "-effect" + ext, *format);
    ScanOutput thumbnail(p.prefix + "-thumbnail" + ext, *format);

    ScannerSession session(context.deviceName);
    ScanStruct settings = BuildScanStruct(*context.scan, LimitsOf(session.Caps()));
    {
        WorkFolder work;
        if (!SS_Preview2File(work.File("effect.bmp").c_str(), &settings, 0))
            Fail(kExitTransfer, "the preview failed. Next: switch the scanner off and on, and try again");
        ConvertBmp(work.File("preview.bmp"), preview);
        ConvertBmp(work.File("effect.bmp"), effect);
        ConvertBmp(work.File("prevnail.bmp"), thumbnail);
    }
    std::printf("%s\n%s\n%s\n", preview.Name().c_str(), effect.Name().c_str(), thumbnail.Name().c_str());
    return kExitOk;
}

CommandRun AddPreviewCommand(CLI::App& tool, const ToolContext& context) {
    auto* sub = tool.add_subcommand("preview",
                                    "preview the glass: the preview, the effect of the chosen "
                                    "options on it, and a thumbnail (PNG unless --format says)");
    auto options = std::make_shared<PreviewOptions>();
    sub->add_option("--prefix", options->prefix, "file names start with this")->capture_default_str();
    return [&context, options] { return Preview(context, *options); };
}

}  // namespace

LUMISCAN_COMMAND(preview, AddPreviewCommand);

}  // namespace lumiscan
