#include "app/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "app/text.h"
#include "common/tunproxy/road/tun_operation.h"

namespace qor::app {

// ---- exception ----

void throwAppSettingsError(uint32_t win32Error, int sysError) {
    throw CAppSettingsException(settingsHResult(win32Error), true, sysError);
}

void throwAppSettingsHResult(int32_t hresult) {
    throw CAppSettingsException(hresult, false);
}

std::wstring CAppSettingsException::message() const {
    if (sysError != 0) return AnsiToWide(std::strerror(sysError));
    if (!isWin32) return {};
    switch (static_cast<uint32_t>(code) & 0xFFFFu) {
        case kSettingsErrorNotFound:
            return L"Element not found.";
        case kSettingsErrorInvalidData:
            return L"The data is invalid.";
        case kSettingsErrorOutOfMemory:
            return L"Not enough memory resources are available to complete this operation.";
        case kSettingsErrorAccessDenied:
            return L"Access is denied.";
        case kSettingsErrorWriteFault:
            return L"The system cannot write to the specified device.";
        case kSettingsErrorReadFault:
            return L"The system cannot read from the specified device.";
        default:
            return {};
    }
}

bool CAppSettingsException::GetErrorMessage(wchar_t* buffer, unsigned capacity, unsigned* helpContext) const {
    if (helpContext) *helpContext = 0;
    if (!buffer || capacity == 0) return false;
    buffer[0] = 0;
    const std::wstring text = message();
    if (text.empty()) return false;
    const size_t n = std::min<size_t>(text.size(), capacity - 1);
    text.copy(buffer, n);
    buffer[n] = 0;
    return true;
}

// ---- codecs ----

int64_t parseLeadingInt(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    uint64_t v = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const auto d = static_cast<uint64_t>(text[i] - L'0');
        if (v > (static_cast<uint64_t>(INT64_MAX) + 1 - d) / 10) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (overflow) return negative ? INT64_MIN : INT64_MAX;
    if (negative) return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(v);
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

std::wstring encodeBinaryText(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(static_cast<wchar_t>(L'A' + (b & 0x0F)));
        out.push_back(static_cast<wchar_t>(L'A' + (b >> 4)));
    }
    return out;
}

bool decodeBinaryText(const std::wstring& text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const auto lo = static_cast<unsigned>(text[i] - L'A');
        const auto hi = static_cast<unsigned>(text[i + 1] - L'A');
        bytes.push_back(static_cast<char>((hi * 16 + lo) & 0xFF));
    }
    out = std::move(bytes);
    return true;
}

std::string encodeMultiString(const std::vector<std::wstring>& values) {
    std::string bytes;
    for (const auto& v : values) {
        bytes += toUtf16le(v);
        bytes.append(2, '\0');
    }
    bytes.append(2, '\0');
    return bytes;
}

std::vector<std::wstring> decodeMultiString(const std::string& bytes) {
    std::vector<std::wstring> out;
    const size_t units = bytes.size() / 2;
    size_t start = 0;
    while (start < units) {
        size_t end = start;
        while (end < units && (bytes[2 * end] != '\0' || bytes[2 * end + 1] != '\0'))
            ++end;
        if (end == start) break;  // the empty string ends the list
        out.push_back(fromUtf16le(std::string_view(bytes).substr(2 * start, 2 * (end - start))));
        start = end + 1;
    }
    return out;
}

// ---- IAppSettings defaults ----

int32_t IAppSettings::GetInt(const std::wstring& section, const std::wstring& key) {
    const int64_t v = parseLeadingInt(GetString(section, key));
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t IAppSettings::GetInt64(const std::wstring& section, const std::wstring& key) {
    return parseLeadingInt(GetString(section, key));
}

int32_t IAppSettings::GetIntDefault(const std::wstring& section, const std::wstring& key, int32_t def) {
    try {
        return GetInt(section, key);
    } catch (const CAppSettingsException&) {
        return def;
    }
}

int64_t IAppSettings::GetInt64Default(const std::wstring& section, const std::wstring& key, int32_t def) {
    try {
        return GetInt64(section, key);
    } catch (const CAppSettingsException&) {
        return def;
    }
}

std::wstring IAppSettings::GetStringDefault(const std::wstring& section, const std::wstring& key,
                                            const std::wstring& def) {
    try {
        return GetString(section, key);
    } catch (const CAppSettingsException&) {
        return def;
    }
}

bool IAppSettings::TryGetBinary(const std::wstring& section, const std::wstring& key, std::string& out) {
    try {
        out = GetBinary(section, key);
        return true;
    } catch (const CAppSettingsException&) {
        return false;
    }
}

bool IAppSettings::TryGetMultiString(const std::wstring& section, const std::wstring& key,
                                     std::vector<std::wstring>& out) {
    try {
        GetMultiString(section, key, out);
        return true;
    } catch (const CAppSettingsException&) {
        return false;
    }
}

void IAppSettings::SetInt(const std::wstring& section, const std::wstring& key, int32_t value) {
    SetString(section, key, std::to_wstring(value));
}

void IAppSettings::SetInt64(const std::wstring& section, const std::wstring& key, int64_t value) {
    SetString(section, key, std::to_wstring(value));
}

void IAppSettings::SetBinary(const std::wstring& section, const std::wstring& key, const std::string& bytes) {
    SetString(section, key, encodeBinaryText(bytes));
}

void IAppSettings::SetMultiString(const std::wstring& section, const std::wstring& key,
                                  const std::vector<std::wstring>& values) {
    SetBinary(section, key, encodeMultiString(values));
}

// ---- the INI file ----

namespace {

// A line as the file holds it: its bytes and its line end are written back
// untouched unless a change of ours replaces the line, so what other
// programs keep in the file (text that is not UTF-8, a byte-order mark,
// their own line ends) survives every save.
struct IniLine {
    enum Kind { Other, Section, Entry } kind = Other;
    std::string raw;     // the line's bytes, without its line end
    std::string eol;     // "\r\n", "\n", or "" for a last line without one
    std::wstring name;   // section name or key, trimmed
    std::wstring value;  // entry value, trimmed
};

struct IniFile {
    std::string bom;  // a leading UTF-8 byte-order mark, kept
    // What lines the program adds end with: the file's first line end.
    std::string eol = "\r\n";
    std::vector<IniLine> lines;
};

std::wstring trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t'))
        ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t'))
        --e;
    return s.substr(b, e - b);
}

bool blank(const std::string& raw) {
    return raw.find_first_not_of(" \t") == std::string::npos;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

std::string pathOf(const std::wstring& fileName) {
    return WideToUtf8(fileName);
}

// Refused files are logged once per read and left as they are.
[[noreturn]] void refuse(const std::string& path, const char* why) {
    tunproxy::msgInfo("settings file %s refused: %s; kept as it is, defaults used", path.c_str(), why);
    throwAppSettingsError(kSettingsErrorInvalidData);
}

// What a root start reads steers what it does as root (the resolver it
// sets, the servers it pins): a file, or the folder holding it, that another
// account can write is not taken. A sticky folder keeps others from
// replacing root's file, as /tmp does.
const char* writableByOthers(const std::string& path, const struct stat& file) {
    if (::geteuid() != 0) return nullptr;
    if (file.st_uid != 0) return "a root start does not read a file another account owns";
    if (file.st_mode & (S_IWGRP | S_IWOTH)) return "a root start does not read a file others can write";
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return "its folder cannot be checked";
    if (dir.st_uid != 0) return "a root start does not read from a folder another account owns";
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) && !(dir.st_mode & S_ISVTX))
        return "a root start does not read from a folder others can write";
    return nullptr;
}

// false when the file does not exist; throws when it exists but cannot be
// read, is not a regular file or is larger than kSettingsFileLimit.
bool readWhole(const std::wstring& fileName, std::string& out) {
    const std::string path = pathOf(fileName);
    // O_NONBLOCK: a FIFO in the file's place must not hold the caller.
    // O_NOFOLLOW: a link in its place could make a root start copy whatever
    // it points at into the next save.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        if (errno == ELOOP) refuse(path, "a symbolic link");
        throwAppSettingsError(kSettingsErrorReadFault, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throwAppSettingsError(kSettingsErrorReadFault, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(path, "not a regular file");
    }
    if (const char* why = writableByOthers(path, st)) {
        ::close(fd);
        refuse(path, why);
    }
    if (st.st_size > static_cast<off_t>(kSettingsFileLimit)) {
        ::close(fd);
        refuse(path, "larger than 1 MB");
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throwAppSettingsError(kSettingsErrorReadFault, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kSettingsFileLimit) {  // grew while being read
            ::close(fd);
            refuse(path, "larger than 1 MB");
        }
    }
    ::close(fd);
    out = std::move(data);
    return true;
}

// A NUL byte would end the text there and the next commit would write back
// only what came before it: the line that holds one is left out instead.
std::string withoutNulLines(const std::string& bytes, const std::string& path) {
    if (bytes.find('\0') == std::string::npos) return bytes;
    std::string out;
    out.reserve(bytes.size());
    size_t dropped = 0;
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        const std::string_view line(bytes.data() + start, end - start);
        if (line.find('\0') == std::string_view::npos)
            out.append(line);
        else
            ++dropped;
        start = end;
    }
    tunproxy::msgInfo("settings file %s: %zu lines with a NUL byte left out", path.c_str(), dropped);
    return out;
}

// Names and values are read as UTF-8 line by line; the bytes stay as they
// were for the write.
IniFile parseIni(const std::string& raw, const std::string& path) {
    IniFile file;
    const std::string bytes = withoutNulLines(raw, path);
    size_t start = 0;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        file.bom = bytes.substr(0, 3);
        start = 3;
    }
    bool eolSeen = false;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        IniLine line;
        if (end == std::string::npos) {
            end = bytes.size();
            line.raw = bytes.substr(start);
        } else {
            line.raw = bytes.substr(start, end - start);
            line.eol = "\n";
            if (!line.raw.empty() && line.raw.back() == '\r') {
                line.raw.pop_back();
                line.eol = "\r\n";
            }
            if (!eolSeen) file.eol = line.eol;
            eolSeen = true;
        }
        const std::wstring t = trim(Utf8ToWide(line.raw));
        if (t.size() >= 2 && t.front() == L'[' && t.find(L']') != std::wstring::npos) {
            line.kind = IniLine::Section;
            line.name = trim(t.substr(1, t.find(L']') - 1));
        } else if (!t.empty() && t.front() != L';' && t.find(L'=') != std::wstring::npos) {
            line.kind = IniLine::Entry;
            const size_t eq = t.find(L'=');
            line.name = trim(t.substr(0, eq));
            line.value = trim(t.substr(eq + 1));
        }
        file.lines.push_back(std::move(line));
        start = end + 1;
    }
    return file;
}

IniFile loadIni(const std::wstring& fileName) {
    std::string bytes;
    if (!readWhole(fileName, bytes)) return {};
    return parseIni(bytes, pathOf(fileName));
}

// [first, last) of the section's body; npos when absent.
std::pair<size_t, size_t> findSection(const IniFile& file, const std::wstring& section) {
    const auto& lines = file.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == IniLine::Section && sameName(lines[i].name, section)) {
            size_t j = i + 1;
            while (j < lines.size() && lines[j].kind != IniLine::Section)
                ++j;
            return {i + 1, j};
        }
    }
    return {std::wstring::npos, std::wstring::npos};
}

SettingsDiskCalls& diskCalls() {
    static SettingsDiskCalls calls;
    return calls;
}
int syncDescriptor(int fd) {
    return diskCalls().fsync ? diskCalls().fsync(fd) : ::fsync(fd);
}
int renameFile(const char* from, const char* to) {
    return diskCalls().rename ? diskCalls().rename(from, to) : ::rename(from, to);
}

// The temporary file is new and ours: O_EXCL never opens what is there
// already (a FIFO would hold the save, a file another user planted would
// become app.ini still theirs) and, like O_NOFOLLOW, never follows a link
// (a root start would write the settings wherever it pointed). A name that
// is taken is left as it is and the next one tried; -1 with errno when
// none could be had.
int openNewTemporary(const std::string& path, std::string& tmp) {
    constexpr int kNames = 8;
    const std::string base = path + ".tmp" + std::to_string(::getpid());
    for (int i = 0; i < kNames; ++i) {
        tmp = i == 0 ? base : base + "." + std::to_string(i);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
        tunproxy::msgInfo("settings file %s: %s is there already; left alone", path.c_str(), tmp.c_str());
    }
    errno = EEXIST;
    return -1;
}

void writeIni(const std::wstring& fileName, const IniFile& file) {
    std::string data = file.bom;
    for (size_t i = 0; i < file.lines.size(); ++i) {
        const IniLine& l = file.lines[i];
        data += l.raw;
        // A last line without an end that lines were added after gets one.
        data += l.eol.empty() && i + 1 < file.lines.size() ? file.eol : l.eol;
    }
    const std::string path = pathOf(fileName);
    // What the store would refuse to read is never written: the file keeps
    // its last readable contents.
    if (data.size() > kSettingsFileLimit) {
        tunproxy::msgInfo("settings file %s not written: %zu bytes, more than the 1 MB it may hold",
                          path.c_str(), data.size());
        throwAppSettingsError(kSettingsErrorWriteFault, EFBIG);
    }

    // A file marked read-only stays untouched, whoever runs the client.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
        throwAppSettingsError(kSettingsErrorAccessDenied);

    std::string tmp;
    int fd = openNewTemporary(path, tmp);
    if (fd < 0) throwAppSettingsError(kSettingsErrorWriteFault, errno);
    ::fchmod(fd, 0600);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(tmp.c_str());
            throwAppSettingsError(kSettingsErrorWriteFault, err);
        }
        done += static_cast<size_t>(n);
    }
    if (syncDescriptor(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throwAppSettingsError(kSettingsErrorWriteFault, err);
    }
    if (renameFile(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throwAppSettingsError(kSettingsErrorWriteFault, err);
    }
    // The rename itself reaches the disk with the folder.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        syncDescriptor(dirFd);
        ::close(dirFd);
    }
}

IniLine makeEntry(const std::wstring& key, const std::wstring& value, const std::string& eol) {
    IniLine l;
    l.kind = IniLine::Entry;
    l.name = key;
    l.value = value;
    l.raw = WideToUtf8(key + L"=" + value);
    l.eol = eol;
    return l;
}

IniLine makeSection(const std::wstring& section, const std::string& eol) {
    IniLine l;
    l.kind = IniLine::Section;
    l.name = section;
    l.raw = WideToUtf8(L"[" + section + L"]");
    l.eol = eol;
    return l;
}

// Commits reload the file, apply their changes and put it back: one at a
// time in the process, or two stores could each drop the other's change.
std::mutex& writeMutex() {
    static std::mutex m;
    return m;
}

void checkName(const std::wstring& text) {
    // Names are the program's own; a line break in one is a fault of ours.
    if (text.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos)
        throwAppSettingsError(kSettingsErrorInvalidData);
}

}  // namespace

void setSettingsDiskCalls(SettingsDiskCalls calls) {
    diskCalls() = std::move(calls);
}

std::wstring storableValue(const std::wstring& value) {
    std::wstring out;
    out.reserve(value.size());
    for (wchar_t c : value)
        if (c != L'\r' && c != L'\n' && c != L'\0') out.push_back(c);
    return out;
}

struct CIniAppSettings::Change {
    bool wholeSection = false;
    std::wstring section;
    std::wstring key;
    std::wstring value;
    std::vector<std::wstring> lines;  // wholeSection: "key=value" lines
};

struct CIniAppSettings::Cache {
    IniFile file;
};

CIniAppSettings::CIniAppSettings(std::wstring fileName) : fileName(std::move(fileName)) {}

CIniAppSettings::~CIniAppSettings() {
    if (!pending_.empty())
        tunproxy::msgInfo("settings file %s: %zu changes dropped without a commit", pathOf(fileName).c_str(),
                          pending_.size());
}

namespace {

void applyChange(IniFile& file, const std::wstring& section, const std::wstring& key,
                 const std::wstring& value) {
    auto& lines = file.lines;
    auto [b, e] = findSection(file, section);
    if (b == std::wstring::npos) {
        lines.push_back(makeSection(section, file.eol));
        lines.push_back(makeEntry(key, value, file.eol));
        return;
    }
    for (size_t i = b; i < e; ++i) {
        if (lines[i].kind == IniLine::Entry && sameName(lines[i].name, key)) {
            // The line keeps its own end (none on a last line).
            lines[i] = makeEntry(lines[i].name, value, lines[i].eol);
            return;
        }
    }
    // After the section's last entry, before trailing blank lines.
    size_t at = e;
    while (at > b && lines[at - 1].kind == IniLine::Other && blank(lines[at - 1].raw))
        --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), makeEntry(key, value, file.eol));
}

void applySection(IniFile& file, const std::wstring& section, const std::vector<std::wstring>& entries) {
    std::vector<IniLine> body;
    for (const auto& l : entries) {
        const size_t eq = l.find(L'=');
        body.push_back(eq == std::wstring::npos
                           ? makeEntry(l, L"", file.eol)
                           : makeEntry(trim(l.substr(0, eq)), trim(l.substr(eq + 1)), file.eol));
    }
    auto& lines = file.lines;
    auto [b, e] = findSection(file, section);
    if (b == std::wstring::npos) {
        lines.push_back(makeSection(section, file.eol));
        lines.insert(lines.end(), body.begin(), body.end());
    } else {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b),
                    lines.begin() + static_cast<std::ptrdiff_t>(e));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(b), body.begin(), body.end());
    }
}

}  // namespace

void CIniAppSettings::apply(Cache& cache, const Change& change) {
    if (change.wholeSection)
        applySection(cache.file, change.section, change.lines);
    else
        applyChange(cache.file, change.section, change.key, change.value);
}

CIniAppSettings::Cache& CIniAppSettings::cache() {
    if (!cache_) {
        auto fresh = std::make_unique<Cache>();
        fresh->file = loadIni(fileName);
        for (const auto& c : pending_)
            apply(*fresh, c);
        cache_ = std::move(fresh);
    }
    return *cache_;
}

void CIniAppSettings::record(Change change) {
    if (cache_) apply(*cache_, change);
    pending_.push_back(std::move(change));
}

std::wstring CIniAppSettings::GetString(const std::wstring& section, const std::wstring& key) {
    const IniFile& file = cache().file;
    auto [b, e] = findSection(file, section);
    if (b == std::wstring::npos) throwAppSettingsError(kSettingsErrorNotFound);
    for (size_t i = b; i < e; ++i) {
        const IniLine& l = file.lines[i];
        if (l.kind == IniLine::Entry && sameName(l.name, key)) return l.value;
    }
    throwAppSettingsError(kSettingsErrorNotFound);
}

std::string CIniAppSettings::GetBinary(const std::wstring& section, const std::wstring& key) {
    std::string out;
    if (!decodeBinaryText(GetString(section, key), out)) throwAppSettingsError(kSettingsErrorInvalidData);
    return out;
}

void CIniAppSettings::GetMultiString(const std::wstring& section, const std::wstring& key,
                                     std::vector<std::wstring>& out) {
    out.clear();
    out = decodeMultiString(GetBinary(section, key));
}

void CIniAppSettings::GetSectionNames(std::vector<std::wstring>& out) {
    out.clear();
    for (const auto& l : cache().file.lines)
        if (l.kind == IniLine::Section) out.push_back(l.name);
}

void CIniAppSettings::GetKeyNames(const std::wstring& section, std::vector<std::wstring>& out,
                                  bool withValues) {
    out.clear();
    const IniFile& file = cache().file;
    auto [b, e] = findSection(file, section);
    if (b == std::wstring::npos) return;
    for (size_t i = b; i < e; ++i) {
        const IniLine& l = file.lines[i];
        if (l.kind == IniLine::Entry) out.push_back(withValues ? l.name + L"=" + l.value : l.name);
    }
}

void CIniAppSettings::SetString(const std::wstring& section, const std::wstring& key,
                                const std::wstring& value) {
    checkName(section);
    checkName(key);
    Change c;
    c.section = section;
    c.key = key;
    c.value = storableValue(value);
    record(std::move(c));
}

void CIniAppSettings::WriteSection(const std::wstring& section, const std::vector<std::wstring>& lines) {
    checkName(section);
    Change c;
    c.wholeSection = true;
    c.section = section;
    for (const auto& l : lines)
        c.lines.push_back(storableValue(l));
    record(std::move(c));
}

void CIniAppSettings::Commit() {
    if (pending_.empty()) return;
    std::lock_guard lock(writeMutex());
    // The file as it is now, so changes another store committed meanwhile
    // stay; one parse, one write.
    auto fresh = std::make_unique<Cache>();
    fresh->file = loadIni(fileName);
    for (const auto& c : pending_)
        apply(*fresh, c);
    writeIni(fileName, fresh->file);
    pending_.clear();
    cache_ = std::move(fresh);
}

}  // namespace qor::app
