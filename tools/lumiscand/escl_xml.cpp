/*
 * Writes the daemon's eSCL answers as XML text and turns the scan settings a client posts into a
 * ScanRequest. Answers are built as pugixml trees with fixed "scan:" and "pwg:" prefixes and
 * serialised at the end. Incoming documents are searched by local name. ParseScanSettings passes
 * one request through a chain of readers, each of which fills its part and may end the chain with
 * a refusal. Mode comes before format, since the format reader weighs one against the other, and
 * the photo and text readers then work on the format it chose.
 */
#include "escl_xml.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

namespace lumiscand {
namespace {

constexpr const char* kScanNs = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr const char* kPwgNamespace = "http://www.pwg.org/schemas/2010/12/sm";
constexpr const char* kVersion = "2.63";

// Both namespaces are declared on the root, so the prefixed names appended anywhere below it are
// bound.
pugi::xml_node Root(pugi::xml_document& doc, const char* name) {
    auto root = doc.append_child(name);
    root.append_attribute("xmlns:scan") = kScanNs;
    root.append_attribute("xmlns:pwg") = kPwgNamespace;
    return root;
}

// Values go in raw: pugixml escapes markup characters when the document is saved, and escaping
// here would do it twice.
void Text(pugi::xml_node parent, const char* name, const std::string& value) {
    parent.append_child(name).text().set(value.c_str());
}
void Text(pugi::xml_node parent, const char* name, long value) {
    parent.append_child(name).text().set(std::to_string(value).c_str());
}

// pugixml's own declaration is left out and one is written by hand, so the text has exactly one
// and it names the encoding. Strings held in the tree must already be UTF-8.
std::string Serialise(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
}

// The element's name without its namespace prefix: clients choose their own prefixes.
std::string_view LocalName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    // "scan:Width" and a bare "Width" both come out as "Width". The namespace address behind the
    // prefix is not compared.
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match. The null node returned otherwise has
// no children and empty text, so callers can chain lookups on it without a check.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local) {
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && LocalName(child) == local) return child;
    return {};
}

// The view points into the caller's text, here the document's, and must not outlive it. Blank text
// gives an empty view.
std::string_view Trimmed(const char* text) {
    std::string_view s = text;
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// A whole decimal number of at most nine digits; anything else is not a number.
std::optional<long> Number(const pugi::xml_node& node) {
    const std::string_view s = Trimmed(node.text().get());
    if (s.empty() || s.size() > 10) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first character it cannot use, so "300dpi" leaves `end` short and is
    // not a number; neither is "+300". A minus sign is taken, which is why callers check the range
    // themselves.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The request inside a refusal stays at its defaults, so half-read settings never leave with one.
SettingsResult Refuse(int status, std::string message) {
    SettingsResult r;
    r.status = status;
    r.message = std::move(message);
    return r;
}

}  // namespace

const char* ColorModeName(ColorMode mode) {
    switch (mode) {
        case ColorMode::Rgb24: return "RGB24";
        case ColorMode::Grayscale8: return "Grayscale8";
        case ColorMode::BlackAndWhite1: return "BlackAndWhite1";
    }
    return "RGB24";
}

namespace {
struct FormatName {
    DocumentFormat format;
    const char* mime;
    const char* extension;
};
// CapabilitiesXml and ReadFormat both go through this table, so a row added here is advertised and
// accepted at once. Names falls back to the first row.
constexpr FormatName kFormats[] = {{DocumentFormat::Png, "image/png", "png"},
                                   {DocumentFormat::Jpeg, "image/jpeg", "jpg"},
                                   {DocumentFormat::Pdf, "application/pdf", "pdf"}};
// Kept out of kFormats so that it is neither advertised nor accepted as a document format;
// ReadPhotos selects it.
constexpr FormatName kZip{DocumentFormat::Zip, "application/zip", "zip"};
const FormatName& Names(DocumentFormat format) {
    if (format == DocumentFormat::Zip) return kZip;
    for (const auto& f : kFormats)
        if (f.format == format) return f;
    return kFormats[0];
}
}  // namespace

const char* DocumentFormatMime(DocumentFormat format) { return Names(format).mime; }
const char* DocumentFormatExtension(DocumentFormat format) { return Names(format).extension; }

// ReadRegions and ReadResolution check requests against the same ScannerInfo fields, so what is
// advertised and what is accepted agree as long as both are given the same info.
std::string CapabilitiesXml(const ScannerInfo& info, const std::string& adminUri) {
    pugi::xml_document doc;
    auto root = Root(doc, "scan:ScannerCapabilities");
    Text(root, "pwg:Version", kVersion);
    Text(root, "pwg:MakeAndModel", info.makeAndModel);
    Text(root, "pwg:SerialNumber", info.serialNumber);
    Text(root, "scan:UUID", info.uuid);
    Text(root, "scan:AdminURI", adminUri);
    Text(root, "scan:IconURI", "");
    auto caps = root.append_child("scan:Platen").append_child("scan:PlatenInputCaps");
    Text(caps, "scan:MinWidth", info.minWidth);
    Text(caps, "scan:MaxWidth", info.maxWidth);
    Text(caps, "scan:MinHeight", info.minHeight);
    Text(caps, "scan:MaxHeight", info.maxHeight);
    // ReadRegions refuses a second region, in step with this figure.
    Text(caps, "scan:MaxScanRegions", 1);
    Text(caps, "scan:MaxOpticalXResolution", info.opticalXDpi);
    Text(caps, "scan:MaxOpticalYResolution", info.opticalYDpi);
    auto profile = caps.append_child("scan:SettingProfiles").append_child("scan:SettingProfile");
    auto modes = profile.append_child("scan:ColorModes");
    for (auto mode : {ColorMode::Rgb24, ColorMode::Grayscale8, ColorMode::BlackAndWhite1})
        Text(modes, "scan:ColorMode", ColorModeName(mode));
    auto formats = profile.append_child("scan:DocumentFormats");
    for (const auto& f : kFormats) {
        // Announced under both element names, as ReadFormat takes either.
        Text(formats, "pwg:DocumentFormat", f.mime);
        Text(formats, "scan:DocumentFormatExt", f.mime);
    }
    auto discrete =
        profile.append_child("scan:SupportedResolutions").append_child("scan:DiscreteResolutions");
    // Each entry has equal axes because ReadResolution refuses a request whose axes differ.
    for (int dpi : info.resolutions) {
        auto r = discrete.append_child("scan:DiscreteResolution");
        Text(r, "scan:XResolution", dpi);
        Text(r, "scan:YResolution", dpi);
    }
    Text(profile.append_child("scan:ColorSpaces"), "scan:ColorSpace", "sRGB");
    return Serialise(doc);
}

std::string StatusXml(const char* state, const std::vector<JobSummary>& jobs, const std::string& prefix) {
    pugi::xml_document doc;
    auto root = Root(doc, "scan:ScannerStatus");
    Text(root, "pwg:Version", kVersion);
    Text(root, "pwg:State", state);
    auto list = root.append_child("scan:Jobs");
    for (const auto& job : jobs) {
        auto j = list.append_child("scan:JobInfo");
        // The prefix carries no trailing slash: "/eSCL" and job "ab" give "/eSCL/ScanJobs/ab".
        Text(j, "pwg:JobUri", prefix + "/ScanJobs/" + job.uuid);
        Text(j, "pwg:JobUuid", job.uuid);
        Text(j, "scan:Age", job.ageSeconds);
        Text(j, "pwg:ImagesCompleted", job.imagesCompleted);
        Text(j, "pwg:ImagesToTransfer", job.imagesToTransfer);
        Text(j, "pwg:JobState", job.state);
        auto reasons = j.append_child("pwg:JobStateReasons");
        // The pointer is dereferenced, so a job without a reason must hold an empty string, not
        // null; the reasons element then stays empty.
        if (*job.reason) Text(reasons, "pwg:JobStateReason", job.reason);
    }
    return Serialise(doc);
}

std::string ImageInfoXml(const std::string& jobUuid, const ImageSize& size, const std::string& prefix) {
    pugi::xml_document doc;
    auto root = Root(doc, "scan:ScanImageInfo");
    Text(root, "pwg:JobUri", prefix + "/ScanJobs/" + jobUuid);
    Text(root, "pwg:JobUuid", jobUuid);
    Text(root, "scan:ActualWidth", size.width);
    Text(root, "scan:ActualHeight", size.height);
    Text(root, "scan:ActualBytesPerLine", size.bytesPerLine);
    return Serialise(doc);
}

namespace {

// Each part of the settings read into the request; a refusal when it cannot be scanned.
using Refusal = std::optional<SettingsResult>;

// An absent field leaves `value` untouched, so the caller must have put its default there first.
Refusal ReadRegionField(const pugi::xml_node& region, const char* name, int& value) {
    auto node = Child(region, name);
    if (!node) return std::nullopt;
    const auto v = Number(node);
    if (!v) return Refuse(400, std::string("The region's ") + name + " is not a whole number.");
    // The bound also keeps the later sums of offset and size within int: at most 2000000.
    if (*v < 0 || *v > 1000000) return Refuse(400, std::string("The region's ") + name + " is out of range.");
    value = int(*v);
    return std::nullopt;
}

Refusal ReadRegion(const pugi::xml_node& region, ScanRequest& r) {
    // Absent units are taken as three-hundredths of an inch. The value is compared whole, "escl:"
    // included, because the prefix is part of the text here and not of an element name.
    if (auto units = Child(region, "ContentRegionUnits");
        units && Trimmed(units.text().get()) != "escl:ThreeHundredthsOfInches")
        return Refuse(409, "Regions must be given in three-hundredths of an inch.");
    const std::pair<const char*, int*> fields[] = {
        {"XOffset", &r.xOffset}, {"YOffset", &r.yOffset}, {"Width", &r.width}, {"Height", &r.height}};
    for (const auto& [name, value] : fields)
        if (auto refusal = ReadRegionField(region, name, *value)) return refusal;
    return std::nullopt;
}

Refusal ReadRegions(const pugi::xml_node& root, const ScannerInfo& info, ScanRequest& r) {
    // The whole glass is the starting point, so a request without a region, or a region that
    // leaves out a size, gets the full extent.
    r.width = info.maxWidth;
    r.height = info.maxHeight;
    int count = 0;
    // Without a ScanRegions element this iterates over a null node, which has no children, and the
    // defaults stand. Other children are passed over and not counted.
    for (auto region : Child(root, "ScanRegions").children()) {
        if (region.type() != pugi::node_element || LocalName(region) != "ScanRegion") continue;
        if (++count > 1) return Refuse(409, "This scanner scans one region at a time.");
        if (auto refusal = ReadRegion(region, r)) return refusal;
    }
    if (r.width < info.minWidth || r.height < info.minHeight)
        return Refuse(400, "The scan region is smaller than the scanner can scan (at least " +
                               std::to_string(info.minWidth) + " x " + std::to_string(info.minHeight) +
                               " three-hundredths of an inch).");
    // With a glass 2550 wide, offset 300 and width 2250 just fit, while 2251 is refused. Offset
    // 300 without a width is refused too, as the default width is the full 2550.
    if (r.xOffset + r.width > info.maxWidth || r.yOffset + r.height > info.maxHeight)
        return Refuse(400, "The scan region reaches beyond the glass (" + std::to_string(info.maxWidth) +
                               " x " + std::to_string(info.maxHeight) + " three-hundredths of an inch).");
    return std::nullopt;
}

// Without a ColorMode the request keeps the mode it was constructed with. Names are compared with
// ColorModeName, so the accepted spellings are exactly the advertised ones, case included.
Refusal ReadMode(const pugi::xml_node& root, ScanRequest& r) {
    auto mode = Child(root, "ColorMode");
    if (!mode) return std::nullopt;
    const auto name = Trimmed(mode.text().get());
    for (auto m : {ColorMode::Rgb24, ColorMode::Grayscale8, ColorMode::BlackAndWhite1})
        if (name == ColorModeName(m)) {
            r.mode = m;
            return std::nullopt;
        }
    return Refuse(409, "Colour mode " + std::string(name) + " is not offered.");
}

// 300 dpi when offered, else the lowest; both axes alike.
Refusal ReadResolution(const pugi::xml_node& root, const ScannerInfo& info, ScanRequest& r) {
    const auto& offered = info.resolutions;
    const bool has300 = std::find(offered.begin(), offered.end(), 300) != offered.end();
    // The list must be ascending for front() to be the lowest: 75, 150, 600 gives 75. An empty
    // list gives 0, which the last check refuses because nothing is in the list.
    r.xResolution = r.yResolution = offered.empty() ? 0 : has300 ? 300 : offered.front();
    for (auto [name, value] :
         {std::pair{"XResolution", &r.xResolution}, std::pair{"YResolution", &r.yResolution}}) {
        // Each axis is read on its own. XResolution 600 alone, with a default of 300, ends as 600
        // by 300 and is refused below as unequal.
        auto node = Child(root, name);
        if (!node) continue;
        const auto v = Number(node);
        // Zero and negative values are a bad request (400); a positive value the scanner lacks
        // becomes a 409 further down. The cap keeps the conversion to int in range.
        if (!v || *v <= 0)
            return Refuse(400, std::string("The ") + name + " is not a positive whole number.");
        *value = int(std::min<long>(*v, 1000000));
    }
    if (r.xResolution != r.yResolution)
        return Refuse(409, "The scanner needs the same resolution across and down.");
    if (std::find(offered.begin(), offered.end(), r.xResolution) == offered.end())
        return Refuse(409, "Resolution " + std::to_string(r.xResolution) + " dpi is not offered.");
    return std::nullopt;
}

// The browser page's element of its own (any namespace): "pdf" or "zip" asks for every
// photo on the glass, cut out straight.
Refusal ReadPhotos(const pugi::xml_node& root, ScanRequest& r) {
    auto photos = Child(root, "Photos");
    if (!photos) return std::nullopt;
    const auto as = Trimmed(photos.text().get());
    if (as != "pdf" && as != "zip")
        return Refuse(400, "Photos are given as pdf or zip, not " + std::string(as) + ".");
    if (r.mode == ColorMode::BlackAndWhite1)
        return Refuse(409, "Photos are cut from colour and grey scans; choose Colour or Grey.");
    r.photos = true;
    // Replaces whatever DocumentFormat asked for: "image/png" together with Photos "zip" ends as
    // Zip.
    r.format = as == "zip" ? DocumentFormat::Zip : DocumentFormat::Pdf;
    return std::nullopt;
}

// The browser page's element of its own: "true" asks for a PDF with its text searchable.
Refusal ReadText(const pugi::xml_node& root, ScanRequest& r) {
    auto text = Child(root, "SearchableText");
    // Any other value, such as "1" or "True", counts as not asked for and is no error.
    if (!text || Trimmed(text.text().get()) != "true") return std::nullopt;
    // The photos flag needs its own test, since photos given as "pdf" also have the format Pdf.
    if (r.format != DocumentFormat::Pdf || r.photos)
        return Refuse(409, "Searchable text is written into PDF documents; choose PDF.");
    r.text = true;
    return std::nullopt;
}

Refusal ReadFormat(const pugi::xml_node& root, ScanRequest& r) {
    // The extended element names the format more precisely and wins when both are given.
    auto format = Child(root, "DocumentFormatExt");
    if (!format) format = Child(root, "DocumentFormat");
    // With neither element the request keeps its initial format, and the checks below apply to
    // that.
    if (format) {
        const auto mime = Trimmed(format.text().get());
        const auto known = std::find_if(std::begin(kFormats), std::end(kFormats),
                                        [&](const FormatName& f) { return mime == f.mime; });
        if (known == std::end(kFormats))
            return Refuse(409, "Document format " + std::string(mime) + " is not offered.");
        r.format = known->format;
    }
    if (r.format == DocumentFormat::Jpeg && r.mode == ColorMode::BlackAndWhite1)
        return Refuse(409, "JPEG cannot hold black-and-white images; choose PNG or PDF.");
    // Photos go before text: they may change the format, and they set the flag that ReadText
    // tests.
    if (auto refused = ReadPhotos(root, r)) return refused;
    return ReadText(root, r);
}

Refusal ReadSource(const pugi::xml_node& root, ScanRequest& r) {
    // A missing InputSource is accepted as the glass.
    if (auto source = Child(root, "InputSource"); source && Trimmed(source.text().get()) != "Platen")
        return Refuse(409, "This scanner has only the glass (Platen) as input source.");
    // Other intents are accepted and simply mean that this is no preview.
    if (auto intent = Child(root, "Intent")) r.preview = Trimmed(intent.text().get()) == "Preview";
    return std::nullopt;
}

}  // namespace

SettingsResult ParseScanSettings(std::string_view body, const ScannerInfo& info) {
    // pugixml never loads external entities or expands entities declared in a DTD; a
    // document type declaration has no place in scan settings, so it is refused outright.
    pugi::xml_document doc;
    // By default pugixml skips a document type declaration without keeping it. parse_doctype keeps
    // it as a node, and without that flag the loop below would find nothing to refuse.
    const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype);
    if (!parsed)
        return Refuse(400, std::string("The scan settings are not well-formed XML: ") + parsed.description());
    for (auto node : doc.children())
        if (node.type() == pugi::node_doctype)
            return Refuse(400, "The scan settings must not carry a document type declaration.");
    const auto root = doc.document_element();
    if (LocalName(root) != "ScanSettings") return Refuse(400, "The body is not a ScanSettings document.");

    SettingsResult result;
    ScanRequest& r = result.request;
    // When several parts are wrong, the first in this order is the one reported.
    if (auto refusal = ReadRegions(root, info, r)) return *refusal;
    if (auto refusal = ReadSource(root, r)) return *refusal;
    if (auto refusal = ReadMode(root, r)) return *refusal;
    if (auto refusal = ReadResolution(root, info, r)) return *refusal;
    if (auto refusal = ReadFormat(root, r)) return *refusal;
    return result;
}

}  // namespace lumiscand
