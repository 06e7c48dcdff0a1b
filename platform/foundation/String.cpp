// NSString, NSFileManager and NSLog of the Foundation stand-in.
//
// NSString shares one immutable std::string between copies, so UTF8String() pointers stay put
// while any copy lives. NSLog writes whole lines to standard error with a single write call.
#include "foundation/Foundation.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Formats into a 512-byte stack buffer through a va_copy, because vsnprintf consumes the list it
// reads. When the text does not fit, the returned length is exact, so a second pass with the
// untouched args fills a string of that size. For example, a 600-byte result takes a 601-byte
// string (room for the terminator) and is then trimmed to 600. A null format or an encoding error
// gives "".
std::string vformat(const char* format, va_list args) {
    if (format == nullptr) return {};
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // n leaves out the terminator, so n up to 511 means the whole text fit; 512 or more needs the
    // heap pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

NSString::NSString(const char* utf8) {
    // A null pointer leaves text_ empty, so the object is nil, while "" gives a non-nil empty
    // string.
    if (utf8 != nullptr) text_ = std::make_shared<const std::string>(utf8);
}

NSString::NSString(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

NSString NSString::stringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return NSString(std::move(text));
}

const std::string& NSString::str() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
}

bool NSString::isEqualToString(const NSString& other) const {
    // Two nils compare equal, and nil never equals a non-nil string, not even an empty one.
    if (isNil() || other.isNil()) return isNil() && other.isNil();
    return *text_ == *other.text_;
}

bool NSString::hasPrefix(const NSString& prefix) const {
    // A nil or empty prefix gives false, not true. A receiver shorter than the prefix compares
    // only its own bytes, so it cannot match.
    if (isNil() || prefix.isNil() || prefix.length() == 0) return false;
    return text_->compare(0, prefix.length(), prefix.str()) == 0;
}

// Nil operands count as "", so the result is never nil.
NSString NSString::stringByAppendingString(const NSString& other) const { return NSString(str() + other.str()); }

// Trailing slashes of the head are dropped down to a lone "/", and leading slashes of the tail are
// dropped too. "a//" + "/b" gives "a/b", "/" + "x" gives "/x", and an empty side returns the other
// side as trimmed, so nil + nil gives a non-nil "".
NSString NSString::stringByAppendingPathComponent(const NSString& component) const {
    std::string head = str();
    std::string tail = component.str();
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    size_t skip = 0;
    while (skip < tail.size() && tail[skip] == '/') ++skip;
    tail.erase(0, skip);
    if (head.empty()) return NSString(tail);
    if (tail.empty()) return NSString(head);
    return NSString(head == "/" ? head + tail : head + "/" + tail);
}

NSFileManager* NSFileManager::defaultManager() {
    static NSFileManager manager;
    return &manager;
}

bool NSFileManager::fileExistsAtPath(const NSString& path) const { return fileExistsAtPath(path, nullptr); }

bool NSFileManager::fileExistsAtPath(const NSString& path, bool* isDirectory) const {
    if (path.length() == 0) return false;
    std::error_code ec;
    // status follows symlinks. Any error, including a denied lookup, reports false, and
    // isDirectory is written only when the answer is true.
    fs::file_status status = fs::status(path.str(), ec);
    if (ec || !fs::exists(status)) return false;
    if (isDirectory != nullptr) *isDirectory = fs::is_directory(status);
    return true;
}

bool NSFileManager::removeItemAtPath(const NSString& path, std::string* error) const {
    std::error_code ec;
    if (path.length() == 0) {
        if (error) *error = "no path given";
        return false;
    }
    std::uintmax_t removed = fs::remove_all(path.str(), ec);
    // remove_all returns how many entries it removed. Zero with no error means nothing was at the
    // path, and that is turned into a failure with its own message.
    if (ec || removed == 0) {
        if (error) *error = ec ? ec.message() : "no such file or folder: " + path.str();
        return false;
    }
    return true;
}

bool NSFileManager::createDirectoryAtPath(const NSString& path, bool withIntermediateDirectories,
                                          std::string* error) const {
    std::error_code ec;
    if (path.length() == 0) {
        if (error) *error = "no path given";
        return false;
    }
    if (withIntermediateDirectories) {
        // create_directories gives no error for a folder that already exists, so is_directory
        // decides the outcome. An existing folder succeeds, and anything else falls through to the
        // message, which is "not a folder" when no error code was set.
        fs::create_directories(path.str(), ec);
        if (!ec && fs::is_directory(path.str(), ec)) return true;
    } else if (fs::create_directory(path.str(), ec)) {
        return true;
    } else if (!ec) {
        ec = std::make_error_code(std::errc::file_exists);
    }
    if (error) *error = ec ? ec.message() : "not a folder: " + path.str();
    return false;
}

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);

    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Milliseconds come from tv_usec / 1000 (123456 µs gives "123"). The thread id comes from the
    // raw gettid system call.
    std::string line = NSString::stringWithFormat("%s.%03d %s[%d:%ld] ", stamp, static_cast<int>(now.tv_usec / 1000),
                                                  program_invocation_short_name, static_cast<int>(getpid()),
                                                  static_cast<long>(syscall(SYS_gettid)))
                           .str();
    line += message;
    // A newline is added only when the message lacks one, so a message ending in "\n" does not
    // leave a blank line.
    if (line.empty() || line.back() != '\n') line += '\n';
    // Through the C stream, in one piece: a host program decides where its libraries' lines go by
    // the stream it hands them, and the stream's lock keeps lines of two threads apart.
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushing pushes the line out at once even if the host has given stderr a buffer.
    std::fflush(stderr);
}
