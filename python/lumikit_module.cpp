// The Python module lumikit: the scanner interface for Python programs, over the C++
// layer (lumikit/scanner.hpp). Images come as numpy arrays that lk_read fills in place,
// with the GIL released while the scanner works; the progress function, when given,
// takes the GIL for each call. Failures raise lumikit.Error (or one of its subclasses)
// carrying the status and the message.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lumikit/scanner.hpp"

namespace py = pybind11;

namespace {

// Each Python call on a scanner lands in a PyDevice method, which claims the device without
// waiting, works on the lumikit::Device it owns and turns the result into Python objects. A scan
// sizes a numpy array from the parameters, starts the device and fills the array block by block,
// 8-bit lines directly and one-bit lines through a lookup table. A lumikit::Error thrown on the
// way reaches the registered translator, and Raise picks the Python class by its status. The type
// handles this needs are filled once, on import, before devices() and open() are bound.
constexpr const char* kModuleDoc =
    R"doc(Scanning with LM9831 flatbed scanners (and lumikit's virtual scanner).

    import lumikit
    for d in lumikit.devices():
        print(d.name, d.vendor, d.model)
    with lumikit.open() as scanner:                    # the first scanner found
        scanner.set(mode="Gray", resolution=150)
        page = scanner.scan(progress=lambda phase, f: print(phase, f))
    page.shape                                         # (height, width)

Images are numpy arrays of uint8: height x width x 3 (red, green, blue) for colour,
height x width for grey, and for line art and halftone height x width of 0 (black)
and 1 (white). Every failure raises lumikit.Error, with .status (a lumikit.Status)
and .message; a cancelled scan raises lumikit.Cancelled, a scanner that is not there
lumikit.NoDevice, one that another program holds lumikit.Busy.

One thread uses a scanner at a time; cancel() works from any thread. Several scanners
scan at once from threads of their own (the GIL is released while they scan).)doc";

// The exception classes, written in Python so that they behave like any other:
// pickling, str(), attributes, help().
constexpr const char* kExceptions = R"py(
class Error(Exception):
    """A failed call: .status is the lumikit.Status, .message what went wrong."""

    def __init__(self, status, message):
        super().__init__(status, message)
        self.status = status
        self.message = message

    def __str__(self):
        return self.message


class Cancelled(Error):
    """The scan was cancelled (Device.cancel, or the progress function raised)."""


class NoDevice(Error):
    """No scanner is attached, or none of that name."""


class Busy(Error):
    """Another program or handle holds the scanner; .message names it."""
)py";

// Owned for the life of the interpreter (never released: a static py::object would be
// released after the interpreter is gone).
py::handle g_status_type;
// Indexed by status value, so that Raise finds the class with one lookup. BindExceptions puts
// Error in every slot first and then replaces three of them.
std::array<py::handle, LK_E_NO_MEMORY + 1> g_error_types;

// A message from the library, undecodable bytes replaced rather than failing.
py::str Text(const char* s) {
    // The length is counted here, so s must be a zero-terminated string and not null.
    PyObject* o = PyUnicode_DecodeUTF8(s, Py_ssize_t(std::char_traits<char>::length(s)), "replace");
    // A null result means that Python has already set its error; error_already_set picks that one
    // up and carries it on.
    if (o == nullptr) throw py::error_already_set();
    // The decoder returned a new reference. Stealing takes it over; borrowing would count it once
    // more and leak the string.
    return py::reinterpret_steal<py::str>(o);
}

// Leaves the exception set in the interpreter and returns normally, as pybind11 expects of a
// translator. The GIL must be held, since Python objects are made here.
void Raise(const lumikit::Error& e) {
    const int code = int(e.status());
    // A status outside the table falls back to slot 0, which holds the base class Error, so an
    // unknown code still raises something that callers catch.
    const py::handle type =
        code >= 0 && code < int(g_error_types.size()) ? g_error_types[code] : g_error_types[0];
    // The arguments are those of Error.__init__, status then message. A py::enum_ type can be
    // called with a number that has no name, so an unknown code gets through here too.
    const py::object exc = type(g_status_type(code), Text(e.what()));
    // PyErr_SetObject counts its own reference; the one in exc is dropped on return.
    PyErr_SetObject(type.ptr(), exc.ptr());
}

// The option value in the string form the library reads: bool as yes/no, numbers with
// a '.' whatever the locale (Python's own formatting), text as it is.
std::string OptionText(const std::string& name, const py::handle& value) {
    // Python's bool is a subclass of int, so this test has to come before the integer one.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "yes" : "no";
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    // int and float, and the numbers that convert to them (numpy's among them).
    if (PyIndex_Check(value.ptr())) return py::repr(py::int_(py::reinterpret_borrow<py::object>(value)));
    // Comes after the index test so that whole numbers keep their form: 300 goes out as "300",
    // while 300.0 becomes "300.0", which a parser of whole numbers refuses.
    if (PyFloat_Check(value.ptr()) || py::hasattr(value, "__float__"))
        return py::repr(py::float_(py::reinterpret_borrow<py::object>(value)));
    // Reaches Python as a TypeError, not as a lumikit.Error, because pybind11 translates this
    // class itself.
    throw py::type_error("option " + name + ": a str, int, float or bool, not " +
                         py::type::of(value).attr("__name__").cast<std::string>());
}

// Line art and halftone: 8 pixels a byte, the first in the highest bit, 1 white.
struct BitTable {
    std::array<std::array<std::uint8_t, 8>, 256> pixels{};
    BitTable() {
        // Pixel i is bit 7 - i. The byte 0xA0, binary 10100000, gives the row 1, 0, 1, 0, 0, 0, 0,
        // 0.
        for (int b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i) pixels[b][i] = std::uint8_t((b >> (7 - i)) & 1);
    }
};

// Writes exactly width bytes to out and reads width / 8 bytes of packed, rounded up.
void UnpackLine(const std::byte* packed, std::uint8_t* out, std::size_t width) {
    // Built by the first call. The language makes that initialisation thread-safe, which matters
    // because scans on several threads share the table without the GIL.
    static const BitTable table;
    // A width of 19 gives two whole bytes and a rest of 3: two copies of 8 pixels, then the top
    // three bits of the third byte.
    const std::size_t whole = width / 8;
    for (std::size_t i = 0; i < whole; ++i)
        std::memcpy(out + 8 * i, table.pixels[std::to_integer<std::uint8_t>(packed[i])].data(), 8);
    // Copying only the rest keeps the write out of the next row and, on the last row, within the
    // array. With a width divisible by 8 there is no further byte to read, and the step is
    // skipped.
    if (const std::size_t rest = width % 8)
        std::memcpy(out + 8 * whole, table.pixels[std::to_integer<std::uint8_t>(packed[whole])].data(), rest);
}

// Lines asked for in one read: a few hundred kilobytes, so progress comes often and
// the calls cost nothing next to the scan.
std::size_t LinesPerRead(std::size_t bytesPerLine) {
    // A colour line of 7,650 bytes gives 262,144 / 7,650 = 34 lines. The outer max keeps one line
    // for lines longer than the block, the inner one avoids a division by zero.
    return std::max<std::size_t>(1, (256 * 1024) / std::max<std::size_t>(1, bytesPerLine));
}

// Owns one device and two locks with separate duties. m_busy covers a whole call and is only ever
// tried; m_life covers the moment of closing against cancel(). close() takes them in the order
// m_busy, m_life, and cancel() takes m_life alone, so they cannot block each other.
class PyDevice {
public:
    PyDevice(lumikit::Device dev, std::string name) : m_dev(std::move(dev)), m_name(std::move(name)) {}

    // Needs no lock: m_name does not change after construction, and it still answers on a closed
    // device.
    const std::string& name() const { return m_name; }

    void set(const py::kwargs& options) {
        // One claim for all the options of the call, so no other thread can start a scan or change
        // a value between two of them.
        const Using use(*this);
        for (const auto& [key, value] : options) {
            std::string name = key.cast<std::string>();
            std::replace(name.begin(), name.end(), '_', '-');  // fill_dark_edge -> fill-dark-edge
            use.dev().set(name, OptionText(name, value));
        }
    }

    py::dict options() {
        const Using use(*this);
        py::dict all;
        for (lumikit::OptionInfo& o : use.dev().options()) {
            // Copied before the record is moved from; the order of evaluation in the next
            // statement would not guarantee an intact key.
            const std::string name = o.name;
            // The Python object takes over the moved record, so the dict is a snapshot: a later
            // set() does not change it.
            all[py::str(name)] = py::cast(std::move(o));
        }
        return all;
    }

    // The claim ends on return, and another thread may then change the options. scan() therefore
    // asks for the parameters again under its own claim.
    lumikit::Parameters parameters() {
        const Using use(*this);
        return use.dev().parameters();
    }

    py::array scan(const py::object& progress) {
        // Held until the array is returned, so the options that gave the parameters are still
        // those in force when the device starts.
        const Using use(*this);
        lumikit::Device& dev = use.dev();
        const lumikit::Parameters p = dev.parameters();
        const auto h = py::ssize_t(p.height), w = py::ssize_t(p.width);
        // Allocated before the device starts, so running out of memory here leaves the carriage
        // where it is. The new array is contiguous, row after row, which both read functions rely
        // on when they step through it by plain offsets.
        py::array_t<std::uint8_t> image = p.channels == 3 ? py::array_t<std::uint8_t>({h, w, py::ssize_t(3)})
                                                          : py::array_t<std::uint8_t>({h, w});
        // Fetched while the GIL is still held. Afterwards the loops touch only this memory, not
        // the Python object.
        auto* out = reinterpret_cast<std::byte*>(image.mutable_data());
        // Stays an empty function when no progress is wanted.
        lumikit::Progress report;
        if (!progress.is_none()) {
            // A borrowed reference: the caller's frame holds the function for the scan.
            report = [fn = progress.ptr()](std::string_view phase, double fraction) {
                // Declared first, so that the Python objects made for the call are gone before the
                // GIL is given up again.
                const py::gil_scoped_acquire gil;
                py::handle callable(fn);
                // A string_view need not end in a zero, hence the explicit size. If the function
                // raises, the error leaves here as a C++ exception and passes through the scan.
                callable(py::str(phase.data(), phase.size()), fraction);
            };
        }
        {
            // Also ends when an exception leaves the block, so the GIL is held again before
            // pybind11 translates the error.
            const py::gil_scoped_release nogil;
            dev.start(std::move(report));
            // One-bit data must be spread to a byte per pixel; 8-bit data already has the layout
            // of the array.
            if (p.bits_per_channel == 1)
                ReadBits(dev, p, reinterpret_cast<std::uint8_t*>(out));
            else
                ReadBytes(dev, p, out);
        }
        return std::move(image);
    }

    // Not guarded: it is what another thread calls while scan() holds the device.
    void cancel() {
        // Taking m_busy here would be useless, since scan() keeps it to the end. m_life is enough
        // to keep the device from being destroyed during the call.
        const std::lock_guard<std::mutex> life(m_life);
        // After close() the optional is empty and the call does nothing.
        if (m_dev) m_dev->cancel();
    }

    // Closing a closed device does nothing, as with Python's files.
    void close() {
        // A scan on another thread makes this fail at once instead of pulling the device from
        // under it.
        const std::unique_lock<std::mutex> busy(m_busy, std::try_to_lock);
        if (!busy.owns_lock()) throw lumikit::Error(LK_E_INVALID, Label() + " is in use by another thread");
        const py::gil_scoped_release nogil;  // the carriage may have to go home
        // Declared after nogil, so it is released before the GIL is taken back. The other way
        // round, this thread would wait for the GIL with m_life held while a cancel() waited for
        // m_life with the GIL held.
        const std::lock_guard<std::mutex> life(m_life);
        m_dev.reset();
    }

private:
    std::string Label() const { return m_name.empty() ? "the scanner" : "scanner " + m_name; }

    // One thread at a time on a device, as the library requires: a second one is told.
    class Using {
    public:
        // Tried, not waited for: callers hold the GIL, and a scan that holds m_busy needs the GIL
        // to finish, so waiting here would deadlock both threads.
        explicit Using(PyDevice& d) : m_d(d), m_lock(d.m_busy, std::try_to_lock) {
            if (!m_lock.owns_lock())
                throw lumikit::Error(LK_E_INVALID, d.Label() + " is in use by another thread");
            // Checked under the lock, as close() empties m_dev under it too. Throwing from the
            // constructor still destroys m_lock, so a closed device does not stay busy.
            if (!d.m_dev) throw lumikit::Error(LK_E_INVALID, d.Label() + " is closed");
        }
        // Needs no check: the constructor found a device, and close() cannot remove it while this
        // object holds m_busy.
        lumikit::Device& dev() const { return *m_d.m_dev; }

    private:
        PyDevice& m_d;
        std::unique_lock<std::mutex> m_lock;
    };

    // Straight into the array, block after block; the last read tells the end.
    static void ReadBytes(lumikit::Device& dev, const lumikit::Parameters& p, std::byte* out) {
        const std::size_t bpl = std::size_t(p.bytes_per_line), total = std::size_t(p.height) * bpl;
        // A whole number of lines, so each read begins at the start of a row.
        const std::size_t block = LinesPerRead(bpl) * bpl;
        std::vector<std::byte> spare(bpl);
        std::size_t at = 0;
        for (;;) {
            // The last block shrinks to what is left. With 100 lines of 7,650 bytes and full
            // reads, the rooms hold 34, 34 and 32 lines.
            std::span<std::byte> room(out + at, std::min(block, total - at));
            // When the array is full the device must still be read until it returns 0. A surplus
            // line goes to the spare buffer and is dropped.
            if (room.empty()) room = spare;
            const std::size_t lines = dev.read(room);
            if (lines == 0) break;
            // Surplus lines do not count, so `at` never passes total and the subtractions above
            // and below cannot wrap.
            if (room.data() != spare.data()) at += lines * bpl;
        }
        std::memset(out + at, 0xff, total - at);  // lines never delivered read as white
    }

    // Reads into a buffer of its own, because a row of the array takes a byte per pixel and so
    // about eight times the packed line.
    static void ReadBits(lumikit::Device& dev, const lumikit::Parameters& p, std::uint8_t* out) {
        const std::size_t bpl = std::size_t(p.bytes_per_line), width = std::size_t(p.width);
        std::vector<std::byte> packed(LinesPerRead(bpl) * bpl);
        std::size_t row = 0;
        // Goes on until the device returns 0, even when all rows are filled.
        while (const std::size_t lines = dev.read(packed)) {
            // The row bound drops lines beyond the height, so nothing is written past the array.
            for (std::size_t i = 0; i < lines && row < std::size_t(p.height); ++i, ++row)
                UnpackLine(packed.data() + i * bpl, out + row * width, width);
        }
        // Missing rows become white, which is 1 in unpacked form and not the 0xff of 8-bit images.
        // row is at most the height, so the size cannot wrap.
        std::memset(out + row * width, 1, (std::size_t(p.height) - row) * width);
    }

    // Empty once closed; each use checks for that first.
    std::optional<lumikit::Device> m_dev;
    std::string m_name;
    std::mutex m_busy;  // held by the call in progress
    std::mutex m_life;  // held while the device is closed, so cancel() never sees it go
};

std::vector<lumikit::DeviceInfo> Devices() {
    // The vector holds plain C++ records; pybind11 makes the Python list from it after the GIL is
    // back.
    const py::gil_scoped_release nogil;
    return lumikit::Context().devices();
}

std::unique_ptr<PyDevice> Open(const std::optional<std::string>& name) {
    // Declared outside the block so that the device outlives it; the context that opened it ends
    // with the block.
    std::optional<lumikit::Device> dev;
    {
        const py::gil_scoped_release nogil;
        lumikit::Context ctx;
        dev.emplace(name ? ctx.open(*name) : ctx.open());
    }
    // Read before the device is moved from in the next statement.
    std::string opened = dev->name();
    return std::make_unique<PyDevice>(std::move(*dev), std::move(opened));
}

std::string Repr(const lumikit::DeviceInfo& d) {
    return "<lumikit.DeviceInfo " + d.name + ": " + d.vendor + " " + d.model + ">";
}

// No constructors are bound and the fields are read-only, so Python gets these records from the
// library alone, and options change only through Device.set.
void BindRecords(py::module_& m) {
    py::class_<lumikit::DeviceInfo>(m, "DeviceInfo", "A scanner attached now, as lumikit.devices() lists it.")
        .def_readonly("name", &lumikit::DeviceInfo::name,
                      "What lumikit.open takes, e.g. \"virtual:pictaro0\".")
        .def_readonly("vendor", &lumikit::DeviceInfo::vendor, "The maker: \"Korvane\".")
        .def_readonly("model", &lumikit::DeviceInfo::model, "The model: \"Pictaro M470C\".")
        .def_readonly("bus", &lumikit::DeviceInfo::bus,
                      "Where it is attached: \"usb:1-4.2\", or the virtual name.")
        .def_readonly("is_virtual", &lumikit::DeviceInfo::is_virtual, "True for lumikit's virtual scanner.")
        .def("__repr__", &Repr);
    py::class_<lumikit::OptionInfo>(m, "Option", "One option of a scanner, as Device.options() describes it.")
        .def_readonly("name", &lumikit::OptionInfo::name, "The name Device.set takes (with '-' or '_').")
        .def_readonly("type", &lumikit::OptionInfo::type, "\"enum\", \"int\", \"float\" or \"bool\".")
        .def_readonly("constraint", &lumikit::OptionInfo::constraint,
                      "\"a|b|c\" for an enum, \"lo..hi\" for a number, \"yes|no\" for a bool.")
        .def_readonly("value", &lumikit::OptionInfo::value, "The current value, in its string form.")
        .def("__repr__", [](const lumikit::OptionInfo& o) {
            // Gives, for example, <lumikit.Option threshold=128 (int 0..255)>.
            return "<lumikit.Option " + o.name + "=" + o.value + " (" + o.type + " " + o.constraint + ")>";
        });
    py::class_<lumikit::Parameters>(m, "Parameters", "The image the current options give.")
        .def_readonly("width", &lumikit::Parameters::width, "Pixels a line.")
        .def_readonly("height", &lumikit::Parameters::height, "Lines.")
        .def_readonly("bytes_per_line", &lumikit::Parameters::bytes_per_line,
                      "Bytes of a packed line as read.")
        .def_readonly("channels", &lumikit::Parameters::channels, "3 for colour, 1 otherwise.")
        .def_readonly("bits_per_channel", &lumikit::Parameters::bits_per_channel,
                      "8, or 1 for line art and halftone.")
        .def_readonly("x_dpi", &lumikit::Parameters::x_dpi, "Horizontal resolution.")
        .def_readonly("y_dpi", &lumikit::Parameters::y_dpi, "Vertical resolution.")
        .def("__repr__", [](const lumikit::Parameters& p) {
            return "<lumikit.Parameters " + std::to_string(p.width) + " x " + std::to_string(p.height) +
                   ", " + std::to_string(p.channels) + " x " + std::to_string(p.bits_per_channel) + " bits>";
        });
}

// release() gives up the reference without counting it down, which keeps the object alive for
// good.
py::handle Keep(const py::module_& m, const char* name) { return py::object(m.attr(name)).release(); }

void BindStatus(py::module_& m) {
    py::enum_<lk_status>(m, "Status", py::arithmetic(), "The status of the C interface (lk_status).")
        .value("OK", LK_OK)
        .value("EOF", LK_EOF)
        .value("INVALID", LK_E_INVALID, "A bad argument, option name or value, or a call out of order.")
        .value("NO_DEVICE", LK_E_NO_DEVICE, "No scanner attached, or none of that name.")
        .value("BUSY", LK_E_BUSY, "The scanner is held by another program or handle.")
        .value("ACCESS", LK_E_ACCESS, "No permission to open the scanner.")
        .value("IO", LK_E_IO, "The scanner failed to do what it was asked.")
        .value("UNPLUGGED", LK_E_UNPLUGGED, "The scanner went away.")
        .value("CANCELLED", LK_E_CANCELLED, "The scan was cancelled.")
        .value("SETTINGS", LK_E_SETTINGS, "The shipped or written settings cannot be read or written.")
        .value("NO_MEMORY", LK_E_NO_MEMORY, "Out of memory.");
    g_status_type = Keep(m, "Status");
}

void BindExceptions(py::module_& m) {
    // Run in the module's own namespace, the classes become attributes of lumikit and carry its
    // name as their __module__, by which pickle finds them again.
    py::exec(kExceptions, m.attr("__dict__"));
    // Has to run before the three lines below, which it would otherwise overwrite.
    for (py::handle& type : g_error_types) type = Keep(m, "Error");
    g_error_types[LK_E_CANCELLED] = Keep(m, "Cancelled");
    g_error_types[LK_E_NO_DEVICE] = Keep(m, "NoDevice");
    g_error_types[LK_E_BUSY] = Keep(m, "Busy");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Exceptions of other kinds leave this function again, and pybind11 offers them to its
            // next translator.
            if (p) std::rethrow_exception(p);
        } catch (const lumikit::Error& e) {
            Raise(e);
        }
    });
}

// No constructor is bound, so a Device comes from open(). __enter__ returns the same object, and
// __exit__ returns None, so an exception from the with block carries on after the close.
void BindDevice(py::module_& m) {
    py::class_<PyDevice>(m, "Device",
                         "An open scanner (lumikit.open). Closes itself when it goes, or on close().")
        .def_property_readonly(
            "name", &PyDevice::name,
            "The scanner's name as open() takes it (the one found, when none was asked for).")
        .def("set", &PyDevice::set, R"doc(set(**options)

Sets options by the names of lumiscan's options, '_' for '-':
    scanner.set(mode="Color", resolution=300, l=10, t=10, x=100, y=50)
    scanner.set(fill_dark_edge=True, preview=False)
Values: str as it is, int and float as numbers (millimetres for l, t, x, y), bool as
yes/no. Raises lumikit.Error (Status.INVALID) for an unknown name or a value outside
its constraint; the options before it in the call are set.)doc")
        .def("options", &PyDevice::options,
             "A dict of every option: name -> lumikit.Option (type, constraint, value).")
        .def("parameters", &PyDevice::parameters,
             "The lumikit.Parameters of the image the current options give.")
        .def("scan", &PyDevice::scan, py::arg("progress") = py::none(),
             R"doc(scan(progress=None) -> numpy.ndarray

Scans with the current options and returns the image as a uint8 array, top line first:
    colour              height x width x 3 (red, green, blue)
    grey                height x width
    line art, halftone  height x width of 0 (black) and 1 (white)
progress, when given, is called as progress(phase, fraction) with phase "warm-up" (the
lamp), "calibrate" or "scan" and fraction 0 ... 1 within the phase, on this thread. If
it raises, the scan is cancelled and its exception comes out of scan(). Raises
lumikit.Cancelled when cancel() ended the scan, lumikit.Error for any other failure.
The GIL is released while the scanner works.)doc")
        .def("cancel", &PyDevice::cancel, R"doc(cancel()

Ends the scan in progress (from any thread): scan() raises lumikit.Cancelled and the
carriage goes home. Without a scan, the next one is not affected.)doc")
        .def("close", &PyDevice::close,
             "Releases the scanner (a context manager does it on leaving the block).")
        .def(
            "__enter__", [](PyDevice& d) -> PyDevice& { return d; }, py::return_value_policy::reference)
        .def(
            "__exit__", [](PyDevice& d, const py::args&) { d.close(); }, "Closes the scanner.")
        .def("__repr__", [](const PyDevice& d) { return "<lumikit.Device " + d.name() + ">"; });
}

}  // namespace

PYBIND11_MODULE(lumikit, m) {
    m.doc() = kModuleDoc;
    m.attr("__version__") = LUMIKIT_VERSION;
    BindStatus(m);
    BindExceptions(m);
    BindRecords(m);
    BindDevice(m);
    m.def("devices", &Devices,
          "devices() -> list of lumikit.DeviceInfo: the scanners attached now (maybe none).");
    m.def("open", &Open, py::arg("name") = py::none(), R"doc(open(name=None) -> lumikit.Device

Opens and connects a scanner: the one of that name (as lumikit.devices() lists it, e.g.
"virtual:pictaro0"), or the first found. Raises lumikit.NoDevice when there is none,
lumikit.Busy when another program holds it (the message names it).)doc");
    m.def(
        "strerror", [](int status) { return std::string(lk_strerror(lk_status(status))); }, py::arg("status"),
        "strerror(status) -> str: the fixed English text of a lumikit.Status.");
}
