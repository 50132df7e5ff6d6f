// liblumikit: the whole public interface. Applications include this header and link
// -llumikit (pkg-config lumikit, or find_package(lumikit) and lumikit::lumikit).
#pragma once

#include "lumikit/export.h"
#include "lumikit/wintypes.h"
#include "lumikit/file.h"
#include "lumikit/dib.h"
#include "lumikit/records.h"
#include "lumikit/hwapi.h"
#include "lumikit/transport.h"
#include "lumikit/palette.h"
#include "lumikit/rotate.h"
#include "lumikit/scaling.h"
#include "lumikit/tone.h"
#include "lumikit/histogram.h"
#include "lumikit/halftone.h"
#include "lumikit/spatial.h"
#include "lumikit/names.h"
#include "lumikit/colorreduce.h"
#include "lumikit/luvpalette.h"
#include "lumikit/fillarea.h"
#include "lumikit/calibrate.h"
#include "lumikit/service.h"
