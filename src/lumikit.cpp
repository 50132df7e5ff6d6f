// liblumikit is assembled from the subsystem libraries; this file only gives the
// shared library a translation unit of its own.
