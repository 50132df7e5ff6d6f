// Colour profiles in the tool's files, as programs other than ours find them: Pillow for
// PNG, TIFF and JPEG, ImageMagick for BMP, qpdf for the ICCBased colour space of a PDF's
// images. Each is the
// profile asked for, byte for byte: the default for the mode, or the one -i gives. And
// the profiles that cannot be used are refused before the scanner moves.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <qpdf/JSON.hh>  // first: clang wants the type complete
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <lcms2.h>

#include "icc_profile.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Result;

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A profile that is none of the defaults: Adobe RGB (1998) primaries with gamma 2.2, or
// a grey with gamma 1.8.
std::vector<unsigned char> OtherProfile(bool colour) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, colour ? 2.2 : 1.8);
    cmsHPROFILE h;
    if (colour) {
        const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
        cmsCIExyY d65;
        cmsWhitePointFromTemp(&d65, 6504);
        cmsToneCurve* curves[3] = {curve, curve, curve};
        h = cmsCreateRGBProfile(&d65, &primaries, curves);
    } else {
        h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    }
    cmsFreeToneCurve(curve);
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(h, nullptr, &n);
    std::vector<unsigned char> bytes(n);
    cmsSaveProfileToMem(h, bytes.data(), &n);
    cmsCloseProfile(h);
    return bytes;
}

class ColourProfile : public test::ToolRun {
protected:
    void SetUp() override {
        ToolRun::SetUp();
        for (bool colour : {true, false}) {
            const auto bytes = OtherProfile(colour);
            std::ofstream(Path(colour ? "other-rgb.icc" : "other-grey.icc"), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    }

    // The profile of the file as an outside reader finds it; empty when it finds none.
    std::vector<unsigned char> FoundProfile(const std::string& file) const {
        if (file.size() > 4 && file.substr(file.size() - 4) == ".pdf") return PdfProfile(Path(file));
        const std::string dump = Path(file + ".icc");
        if (file.size() > 4 && file.substr(file.size() - 4) == ".bmp") {  // Pillow does not read BMP's
            test::Run("convert '" + Path(file) + "' '" + dump + "' 2>/dev/null; touch '" + dump + "'");
            return Bytes(test::ReadFile(dump));
        }
        test::Run(
            std::string(LUMISCAN_PYTHON) +
            " -c 'import sys; from PIL import Image; "
            "open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).info.get(\"icc_profile\") or b\"\")' '" +
            Path(file) + "' '" + dump + "'");
        return Bytes(test::ReadFile(dump));
    }

    // The ICC stream of the first image's colour space; every image of the page must share it.
    static std::vector<unsigned char> PdfProfile(const std::string& path) {
        QPDF pdf;
        pdf.processFile(path.c_str());
        std::vector<unsigned char> found;
        for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
            for (auto& [name, image] : page.getImages()) {
                QPDFObjectHandle space = image.getDict().getKey("/ColorSpace");
                if (!space.isArray() || space.getArrayItem(0).getName() != "/ICCBased") return {};
                auto data = space.getArrayItem(1).getStreamData(qpdf_dl_generalized);
                std::vector<unsigned char> bytes(data->getBuffer(), data->getBuffer() + data->getSize());
                if (!found.empty() && bytes != found) return {};
                found = bytes;
            }
        }
        return found;
    }
};

TEST_F(ColourProfile, EveryFormatCarriesTheProfileAskedFor) {
    const auto other = [this](const char* name) { return Bytes(test::ReadFile(Path(name))); };
    struct Case {
        const char* mode;
        const char* file;
        const char* option;
        std::vector<unsigned char> expected;
    };
    const Case cases[] = {
        {"Color", "c.png", "", SrgbProfile()},
        {"Color", "c.tiff", "", SrgbProfile()},
        {"Color", "c.jpeg", "", SrgbProfile()},
        {"Color", "c.pdf", "", SrgbProfile()},
        {"Color", "c.bmp", "", SrgbProfile()},
        {"Gray", "g.png", "", GreyGamma22Profile()},
        {"Gray", "g.jpeg", "", GreyGamma22Profile()},
        {"Gray", "g.pdf", "", GreyGamma22Profile()},
        // Line art carries the grey profile: its black and white are grey levels 0 and 255.
        {"Lineart", "l.png", "", GreyGamma22Profile()},
        {"Lineart", "l.tiff", "", GreyGamma22Profile()},
        {"Lineart", "l.pdf", "", GreyGamma22Profile()},
        {"Color", "o.png", "-i other-rgb.icc", other("other-rgb.icc")},
        {"Color", "o.tiff", "-i other-rgb.icc", other("other-rgb.icc")},
        {"Color", "o.jpeg", "--icc-profile other-rgb.icc", other("other-rgb.icc")},
        {"Color", "o.pdf", "-i other-rgb.icc", other("other-rgb.icc")},
        {"Color", "o.bmp", "-i other-rgb.icc", other("other-rgb.icc")},
        // A grey BMP's pixels are entries of an RGB palette: no profile describes them.
        {"Gray", "g.bmp", "", {}},
        {"Gray", "og.tiff", "-i other-grey.icc", other("other-grey.icc")},
        {"Lineart", "ol.pdf", "-i other-grey.icc", other("other-grey.icc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.option);
        const Result r = Tool(std::string("--mode ") + c.mode + " --resolution 50 -x 20 -y 10 " + c.option +
                              " -o " + c.file);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<unsigned char> found = FoundProfile(c.file);
        EXPECT_EQ(found.size(), c.expected.size());
        EXPECT_TRUE(found == c.expected);
    }
    // PNM has no place for a profile; tiffinfo sees the TIFF's tag as well.
    EXPECT_EQ(test::Run("tiffinfo '" + Path("c.tiff") + "' 2>/dev/null | grep -c 'ICC Profile: <present>, " +
                        std::to_string(SrgbProfile().size()) + " bytes'"),
              "1\n");
}

TEST_F(ColourProfile, ProfilesThatCannotBeUsedAreRefusedBeforeScanning) {
    std::ofstream(Path("text.icc")) << "not a profile";
    struct Case {
        const char* args;
        const char* says;
    } cases[] = {
        {"--mode Color -i other-grey.icc", "is for grey pixels, but a colour scan needs a RGB profile"},
        {"--mode Gray -i other-rgb.icc", "is for RGB pixels, but a grey scan needs a grey profile"},
        {"-i missing.icc", "missing.icc: cannot open the profile"},
        {"-i text.icc", "text.icc: not an ICC profile"},
        {"--convert-to srgb", "--convert-to needs the profile"},
        {"-i other-rgb.icc --convert-to xyz", "unknown --convert-to 'xyz'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Tool(std::string(c.args) + " -o out.png");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(test::Exists(Path("out.png")));
    }
}

}  // namespace
}  // namespace lumiscan
