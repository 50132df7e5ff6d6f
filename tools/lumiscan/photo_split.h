// Photos lying on the glass, found and cut out straight. The preview shows where each
// one lies: whatever is not lid, measured against the lid's own colour and grain on the
// preview's rim (photos touch neither the edge nor each other), together with the edges
// the gradient shows (the thin shadow a photo's edge casts on a white lid closes the
// outline of a white border that is as light as the lid). The scan at full resolution
// then gives each edge to a fraction of a pixel: profiles across the edge, each going
// from the lid (and its shadow) into the photo, and a straight line fitted through where
// they enter it. The photo is sampled straight between those lines, a pixel inside them,
// so that no lid is left at its edges.
#pragma once

#include <string>
#include <vector>

namespace lumiscan {

// An image in memory, top line first; `channels` bytes a pixel (3: red, green, blue; 1: grey).
struct Picture {
    long width = 0, height = 0;
    int channels = 3;
    long lineBytes = 0;
    std::vector<unsigned char> pixels;

    const unsigned char* Line(long y) const { return pixels.data() + y * lineBytes; }
    unsigned char* Line(long y) { return pixels.data() + y * lineBytes; }
    static Picture Blank(long width, long height, int channels);
};

// A photo on the glass, in inches from the glass corner the preview starts at.
struct GlassArea {
    double left = 0, top = 0, right = 0, bottom = 0;  // the bounding box
    // The photo's centre and size, and its turn (positive when its upper edge rises
    // towards the right), as the preview shows them.
    double cx = 0, cy = 0, width = 0, height = 0, degrees = 0;
    // False when the area is not one photo (photos touching or overlapping, a photo on
    // the edge of the glass): it is then written as it lies, not turned.
    bool single = true;
    std::string why;  // for an area not single: what it looks like
};

// The area moved by (dx, dy) and scaled by `scale` (inches to the pixels of a scan).
GlassArea Scaled(const GlassArea& area, double dx, double dy, double scale);

// The photos on a preview (colour, top line first) of `dpi`, in reading order (top to
// bottom, then left to right). Areas smaller than `minSquareInches` are dust, not photos.
std::vector<GlassArea> FindPhotos(const Picture& preview, double dpi, double minSquareInches = 0.5);

// A photo's edges measured on the scan: its centre and size in scan pixels (continuous,
// the upper left corner of the scan at 0,0), and the angle of its upper edge, degrees,
// positive when it rises towards the right.
struct PhotoEdges {
    double cx = 0, cy = 0, width = 0, height = 0, degrees = 0;
};

// Measures the edges of the photo expected at `guess` (as found on the preview, in the
// scan's pixels) on a scan of `dpi`; false, with `why` said, when the edges found are not
// those of one straight-sided photo.
bool MeasurePhoto(const Picture& scan, double dpi, const GlassArea& guess, double guessReach,
                  PhotoEdges& edges, std::string& why);

// The photo cut out straight, a pixel inside its edges.
Picture CutPhoto(const Picture& scan, const PhotoEdges& edges);

// The part of the scan inside a bounding box in scan pixels, as it lies.
Picture CutArea(const Picture& scan, const GlassArea& box);

// One area cut from the scan: the photo straight and cut to its edges, or, when it is not
// one photo (`straight` false, `why` says what it looks like), the area as it lies.
struct CutResult {
    Picture picture;
    bool straight = false;
    PhotoEdges edges;  // when straight
    std::string why;
};
// `area` in the scan's pixels (as found on a preview, `reach` pixels from the truth at most).
CutResult CutFromScan(const Picture& scan, double dpi, const GlassArea& area, double reach);

// The photos on a scan of the glass with nothing else to go by: found on a copy of the
// scan reduced to about a preview's resolution, then cut from the scan. `areas`, when
// given, receives each area found, in inches from the scan's corner.
std::vector<CutResult> CutPhotosFromScan(const Picture& scan, double dpi,
                                         std::vector<GlassArea>* areas = nullptr);

}  // namespace lumiscan
