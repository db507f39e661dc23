// A data channel between host and guest through a 28672-byte file that the VM
// sees as a floppy disk: one data area and one control byte per direction.
// The host side (the default) writes 0..14334 and raises byte 28670; the guest
// side (F_GUEST) writes 14335..28669 and raises byte 28671. A side lowers only
// its own input control byte. No locks: the control bytes are the protocol.
//
// Construct on the image path with F_* flags, check ready() (or error and
// errorStr), then send()/receive(). Errors are negative codes, or thrown as
// FloppyIOException when constructed with F_THROW. One thread per object.
#ifndef VMCORRAL_FLOPPYIO_H
#define VMCORRAL_FLOPPYIO_H

#include <exception>
#include <istream>
#include <memory>
#include <string>

// Construction flags, combined with |.
#define F_NORESET 1      // do not clear the image after opening it
#define F_NOCREATE 2     // open an existing image; create (and clear) it if missing
#define F_SYNCHRONOUS 4  // send waits for the peer to take, receive for data
#define F_THROW 8        // errors are thrown as FloppyIOException
#define F_GUEST 16       // guest-side layout

#define FPIO_IMAGE_SIZE 28672
#define FPIO_AREA_SIZE 14335
// Longest message: one zero byte always ends the text in its area.
#define FPIO_MAX_MESSAGE (FPIO_AREA_SIZE - 1)

class FloppyIOException : public std::exception {
  public:
    int code;
    std::string message;

    FloppyIOException(int code, const std::string& message);
    virtual ~FloppyIOException() noexcept;
    // message + ". Error code = " + code, owned by this object.
    virtual const char* what() const noexcept override;

  private:
    std::string text;
};

class FloppyIO {
  public:
    int inputOffset;
    int inputSize;
    int outputOffset;
    int outputSize;
    int inputSyncOffset;
    int outputSyncOffset;
    bool synchronous;
    int syncTimeout;  // seconds; 0 waits without limit
    // Last error code (0 none) and the accumulated text, newest first with
    // the older ones nested in parentheses.
    int error;
    std::string errorStr;
    bool useExceptions;
    // Read-write stream on the image; unbuffered, so every read sees what
    // the peer wrote.
    std::unique_ptr<std::iostream> stream;
    int imageSize;

    // Opens or creates the image. Failure shows only in error/errorStr and
    // ready(), or is thrown with F_THROW.
    FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();

    // Writes data to this side's output area (cut to 14334 bytes, rest of
    // the area zeroed) and raises the output control byte. The count placed,
    // or -1 (stream), -2 (peer did not take it in time, F_SYNCHRONOUS), -4
    // (not ready).
    int send(std::string data);
    // Reads this side's input area up to its first zero byte into *data and
    // lowers the input control byte. Without F_SYNCHRONOUS the control byte is
    // not consulted: an empty area gives an empty text. The length, or -1, -2
    // or -4.
    int receive(std::string* data);
    // The same into one text kept for the process; a failed call returns the
    // text of the last successful one.
    std::string receive();

    // Overwrites the whole image with zero bytes (flushed by the next send).
    void reset();
    // error is 0 and the stream is good.
    bool ready();
    // Forgets errors: error 0, errorStr empty, stream state cleared.
    void clear();
    // Waits until the byte at offset equals value, reading it every 0.25 s.
    // 0, -1 (stream) or -2 (timeout seconds passed; 0 waits without limit).
    int waitForSync(int offset, char value, int timeout);
    // Records the error and returns code, or throws it with F_THROW.
    int setError(int code, const std::string& message);

  private:
    static std::string ansBuffer;
    void setLayout(bool guest);
};

#endif
