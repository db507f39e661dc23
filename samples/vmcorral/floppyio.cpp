#include "floppyio.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace {

// An unbuffered stream buffer over a descriptor of our own. The image is
// shared with another process, so nothing may be served from a stale buffer,
// and the descriptor is close-on-exec so that the VBoxManage children (and
// the VirtualBox service they may start) do not inherit the image.
class ImageBuf : public std::streambuf {
  public:
    ~ImageBuf() override {
        if (fd >= 0) close(fd);
    }

    bool open(const char* path, bool create) {
        int flags = O_RDWR | O_CLOEXEC;
        if (create) flags |= O_CREAT | O_TRUNC;
        fd = ::open(path, flags, 0666);
        pos = 0;
        return fd >= 0;
    }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (pread_all(&ch, 1) != 1) return traits_type::eof();
        setg(&ch, &ch, &ch + 1);
        return traits_type::to_int_type(ch);
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::streamsize got = 0;
        if (n > 0 && gptr() < egptr()) {
            *s = *gptr();
            gbump(1);
            got = 1;
        }
        return got + pread_all(s + got, n - got);
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char b = traits_type::to_char_type(c);
        return xsputn(&b, 1) == 1 ? c : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        drop_get_area();
        std::streamsize done = 0;
        while (done < n) {
            ssize_t w = pwrite(fd, s + done, (size_t)(n - done), pos);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += w;
            pos += w;
        }
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        drop_get_area();
        off_t base = 0;
        if (dir == std::ios_base::cur) {
            base = pos;
        } else if (dir == std::ios_base::end) {
            struct stat sb;
            if (fstat(fd, &sb) != 0) return pos_type(off_type(-1));
            base = sb.st_size;
        }
        if (fd < 0 || base + off < 0) return pos_type(off_type(-1));
        pos = base + off;
        return pos_type(pos);
    }

    pos_type seekpos(pos_type sp, std::ios_base::openmode which) override {
        return seekoff(off_type(sp), std::ios_base::beg, which);
    }

  private:
    int fd = -1;
    off_t pos = 0;
    char ch = 0;

    // A byte taken by underflow but not consumed is given back to the file
    // position.
    void drop_get_area() {
        pos -= egptr() - gptr();
        setg(nullptr, nullptr, nullptr);
    }

    std::streamsize pread_all(char* s, std::streamsize n) {
        std::streamsize done = 0;
        while (done < n) {
            ssize_t r = pread(fd, s + done, (size_t)(n - done), pos);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += r;
            pos += r;
        }
        return done;
    }
};

class ImageStream : public std::iostream {
  public:
    ImageStream() : std::iostream(nullptr) { rdbuf(&buf); }

    bool open(const char* path, bool create) {
        if (buf.open(path, create)) return true;
        setstate(std::ios_base::failbit);
        return false;
    }

  private:
    ImageBuf buf;
};

const char* const MSG_SEND_BAD = "I/O Stream reported no-good state while sending!";
const char* const MSG_RECEIVE_BAD = "I/O Stream reported no-good state while receiving!";
const char* const MSG_SYNC_BAD = "I/O Stream reported no-good state while waiting for sync!";
const char* const MSG_TIMEOUT = "Timed-out while waiting for sync!";
const char* const MSG_CREATE = "Error while creating floppy I/O file!";
const char* const MSG_NOCREATE =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";
const char* const MSG_NOT_READY = "Stream is not ready!";

}  // namespace

FloppyIOException::FloppyIOException(int code, const std::string& message)
    : code(code), message(message), text(message + ". Error code = " + std::to_string(code)) {}

FloppyIOException::~FloppyIOException() noexcept {}

const char* FloppyIOException::what() const noexcept {
    return text.c_str();
}

std::string FloppyIO::ansBuffer;

FloppyIO::FloppyIO(const char* filename, int flags)
    : inputOffset(0),
      inputSize(0),
      outputOffset(0),
      outputSize(0),
      inputSyncOffset(0),
      outputSyncOffset(0),
      synchronous(false),
      syncTimeout(5),
      error(0),
      useExceptions((flags & F_THROW) != 0),
      imageSize(FPIO_IMAGE_SIZE) {
    auto* s = new ImageStream();
    stream.reset(s);
    // Layout first, so that even a channel that failed to open describes
    // its side.
    setLayout((flags & F_GUEST) != 0);
    synchronous = (flags & F_SYNCHRONOUS) != 0;

    if (!(flags & F_NOCREATE)) {
        if (!s->open(filename, true)) {
            setError(-3, MSG_CREATE);
            return;
        }
    } else if (!s->open(filename, false)) {
        s->clear();
        if (!s->open(filename, true)) {
            setError(-3, MSG_NOCREATE);
            return;
        }
        // A new image must be cleared whatever the caller asked.
        flags &= ~F_NORESET;
    }
    if (!(flags & F_NORESET)) reset();
}

FloppyIO::~FloppyIO() {}

void FloppyIO::setLayout(bool guest) {
    inputSize = FPIO_AREA_SIZE;
    outputSize = FPIO_AREA_SIZE;
    if (guest) {
        inputOffset = 0;
        outputOffset = FPIO_AREA_SIZE;
        inputSyncOffset = FPIO_IMAGE_SIZE - 2;
        outputSyncOffset = FPIO_IMAGE_SIZE - 1;
    } else {
        inputOffset = FPIO_AREA_SIZE;
        outputOffset = 0;
        inputSyncOffset = FPIO_IMAGE_SIZE - 1;
        outputSyncOffset = FPIO_IMAGE_SIZE - 2;
    }
}

void FloppyIO::reset() {
    if (!ready()) {
        setError(-4, MSG_NOT_READY);
        return;
    }
    std::string zeros((size_t)imageSize, '\0');
    stream->seekp(0);
    stream->write(zeros.data(), imageSize);
}

int FloppyIO::send(std::string data) {
    std::string area((size_t)outputSize, '\0');
    if (!ready()) return setError(-4, MSG_NOT_READY);

    size_t n = data.size();
    if (n > (size_t)outputSize - 1) n = (size_t)outputSize - 1;
    data.copy(&area[0], n);

    if (!stream->good()) return setError(-1, MSG_SEND_BAD);
    stream->seekp(outputOffset);
    stream->write(area.data(), outputSize);
    if (!stream->good()) return setError(-1, MSG_SEND_BAD);

    // The area is on the file before the control byte is raised.
    stream->seekp(outputSyncOffset);
    stream->put((char)1);
    stream->flush();
    if (!stream->good()) return setError(-1, MSG_SEND_BAD);

    if (synchronous) {
        int r = waitForSync(outputSyncOffset, 0, syncTimeout);
        if (r < 0) return r;
    }
    return (int)n;
}

int FloppyIO::receive(std::string* data) {
    if (!ready()) return setError(-4, MSG_NOT_READY);
    if (synchronous) {
        int r = waitForSync(inputSyncOffset, 1, syncTimeout);
        if (r < 0) return r;
    }
    if (!stream->good()) return setError(-1, MSG_RECEIVE_BAD);

    std::string area((size_t)inputSize, '\0');
    stream->seekg(inputOffset);
    stream->read(&area[0], inputSize);
    // A short image would hand back a cut area as if it were whole.
    if (!stream->good()) return setError(-1, MSG_RECEIVE_BAD);

    stream->seekp(inputSyncOffset);
    stream->put((char)0);
    stream->flush();

    size_t len = area.find('\0');
    if (len == std::string::npos) len = area.size();
    data->assign(area, 0, len);
    return (int)len;
}

std::string FloppyIO::receive() {
    receive(&ansBuffer);
    return ansBuffer;
}

bool FloppyIO::ready() {
    return error == 0 && stream && stream->good();
}

void FloppyIO::clear() {
    error = 0;
    errorStr.clear();
    if (stream) stream->clear();
}

int FloppyIO::waitForSync(int offset, char value, int timeout) {
    double start = monotonic_time();
    while (timeout == 0 || start + timeout >= monotonic_time()) {
        if (!stream->good()) return setError(-1, MSG_SYNC_BAD);
        char c = 0;
        stream->seekg(offset);
        stream->read(&c, 1);
        if (stream->good() && c == value) return 0;
        norla_sleep(0.25);
    }
    return setError(-2, MSG_TIMEOUT);
}

int FloppyIO::setError(int code, const std::string& message) {
    error = code;
    if (errorStr.empty()) {
        errorStr = message;
    } else {
        errorStr = message + " (" + errorStr + ")";
    }
    if (useExceptions) throw FloppyIOException(code, message);
    return code;
}
