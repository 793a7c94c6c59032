/*
 * Converts a string map to enciphered bytes and back, and swaps files in by rename. Encoding packs
 * first and enciphers second; decoding reverses this and turns both kinds of exception into one
 * false.
 */
#include "transport/kvstore/mapfile.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "platform/log/logsink.h"
#include "transport/base/pack.h"
#include "transport/net/string_cipher.h"

namespace qor::kvfile {

std::string encodeMap(const std::map<std::string, std::string>& values, const std::string& key) {
    std::string packed;
    PackWriter writer(packed);
    writer.writeMap(values);
    std::string cipher;
    aesCbcEncryptWithLength(cipher, key, packed, kFileIvText);
    return cipher;
}

bool decodeMap(const std::string& bytes, const std::string& key, std::map<std::string, std::string>& out) {
    out.clear();
    try {
        std::string plain;
        aesCbcDecryptWithLength(plain, key, bytes, kFileIvText);
        PackReader reader(plain);
        // May throw after some entries were read, which is why the failure path clears out again.
        reader.readMap(out);
        return true;
    } catch (PACKRETCODE code) {
        platform::logLine(platform::LogLevel::Warning, "map file unreadable: cut or not a packed map (code " +
                                                           std::to_string(int(code)) + ")");
    } catch (const std::exception&) {
        // The cipher refuses the key or the bytes.
        platform::logLine(platform::LogLevel::Warning, "map file unreadable: it does not decipher");
    }
    // Deciphering and unpacking fail alike: the file is unreadable.
    out.clear();
    return false;
}

bool replaceFile(const std::string& path, const std::string& bytes) {
    // Kept in the same directory because rename replaces a file atomically only within one file
    // system.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked: if it takes 4,096 of 10,000, the next call starts at
    // offset 4,096.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace qor::kvfile
