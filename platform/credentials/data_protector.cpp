/*
 * Encrypts and decrypts small blobs under a per-user key file, using AES-256-GCM. Protecting first
 * prepares the folder chain, then loads or creates the key, then writes header, nonce, ciphertext
 * and tag into one buffer. Unprotecting creates nothing on disk: it checks the header, loads the
 * key and releases the plain text only after the tag verifies. The effective uid ties it together,
 * as it picks the key folder, must own the folder and file, and is stored in the blob. Failures,
 * Crypto++ exceptions from the cipher calls included, come back as a status.
 */
#include "platform/credentials/data_protector.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/file_io.h"
#include "platform/per_user_folder.h"

namespace platform::credentials {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'C', 'V', 'D', 'P'};
// unprotect accepts this value only, so a change of layout needs a new version and a branch there
// for blobs already stored.
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = 12;  // magic, version, 3 reserved, uid (little-endian)
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr const char* kKeyFileName = "aes256.key";

// The header spells the sum out as 12 + 12 + 16 = 40 because these constants are local to this
// file; a change on one side alone stops the build.
static_assert(DataProtector::kOverhead == kHeaderSize + kNonceSize + kTagSize);

std::filesystem::path keysDir(const std::filesystem::path& secureDir) { return secureDir / "keys"; }

std::filesystem::path userDir(const std::filesystem::path& secureDir, uid_t uid) {
  return keysDir(secureDir) / std::to_string(uid);
}

// Works like "mkdir -p": "/a/b" is tried as "/", "/a" and "/a/b". EEXIST counts as success, so
// repeated calls and processes racing to create the same folder do no harm. The umask can narrow
// the 0755.
Status makeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Status::fromErrno(errno, "create folder " + partial.string());
    }
  }
  return Status::ok();
}

// The shared keys folder, owned by root or by us: a folder that someone else owns could have our
// key folder swapped under us, so it is refused. Only its owner adds users' folders.
Status prepareKeysDir(const std::filesystem::path& dir) {
  if (Status s = prepareSharedParent(dir); !s) return s;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Status::fromErrno(errno, "inspect key folder " + dir.string());
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Status::error(win32::kAccessDenied,
                         "key folder " + dir.string() + " is owned by another user");
  }
  // The sticky bit stops users from renaming or deleting each other's entries in a folder all may
  // write to. So 01777 passes and 0777 is refused, while 0755 never gets as far as the second
  // test.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Status::error(win32::kAccessDenied,
                         "key folder " + dir.string() + " is writable by all but not sticky");
  }
  return Status::ok();
}

// Our own folder below the keys folder: ours alone, never a link.
Status checkPrivate(const struct stat& st, const std::filesystem::path& path, bool wantDirectory) {
  const bool rightKind = wantDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!rightKind) {
    return Status::error(win32::kAccessDenied, path.string() + " is not a " +
                                                   (wantDirectory ? "folder" : "regular file"));
  }
  if (st.st_uid != ::geteuid()) {
    return Status::error(win32::kAccessDenied, path.string() + " is owned by user " +
                                                   std::to_string(st.st_uid) + ", not by user " +
                                                   std::to_string(::geteuid()));
  }
  // Any group or other bit is enough to refuse: 0700 and 0600 pass, 0640 does not.
  if ((st.st_mode & 077) != 0) {
    return Status::error(win32::kAccessDenied, path.string() + " is open to other users");
  }
  return Status::ok();
}

// The order matters: each step needs the folder made or checked by the one before, and the final
// lstat judges what really stands at the path, without following a link.
Status prepareUserDir(const std::filesystem::path& secureDir) {
  if (Status s = makeDirectories(secureDir); !s) return s;
  if (Status s = prepareKeysDir(keysDir(secureDir)); !s) return s;
  const std::filesystem::path dir = userDir(secureDir, ::geteuid());
  if (Status s = preparePerUserFolder(keysDir(secureDir), ::geteuid()); !s) return s;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Status::fromErrno(errno, "inspect key folder " + dir.string());
  }
  return checkPrivate(st, dir, true);
}

// Reads the key; `missing` is set when the file does not exist (and the status is an error).
Status readKey(const std::filesystem::path& path, CryptoPP::SecByteBlock& key, bool& missing) {
  missing = false;
  // With O_NOFOLLOW a link in place of the key fails with ELOOP, not ENOENT, so it is reported as
  // an error and never taken for a missing key.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOENT also covers a missing user folder, which unprotect can meet because it prepares no
    // folders.
    missing = errno == ENOENT;
    return Status::fromErrno(errno, "open key file " + path.string());
  }
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file that is judged is the very file read
  // below, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Status::fromErrno(errno, "inspect key file " + path.string());
  }
  if (Status s = checkPrivate(st, path, false); !s) return s;
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return Status::error(win32::kInvalidData, "key file " + path.string() + " holds " +
                                                  std::to_string(st.st_size) + " bytes, not " +
                                                  std::to_string(kKeySize));
  }
  key.CleanNew(kKeySize);
  std::size_t done = 0;
  // read may return fewer bytes than asked or be interrupted, so it goes on until all 32 are in;
  // an end of file before that means the file shrank after the size check.
  while (done < kKeySize) {
    ssize_t n = ::read(fd.get(), key.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno(errno, "read key file " + path.string());
    if (n == 0) {
      return Status::error(win32::kInvalidData, "key file " + path.string() + " ended early");
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::ok();
}

// Creates the key unless another process of the same user wins the race; either way the key
// on disk afterwards is complete, because it appears under its name only when whole.
Status createKey(const std::filesystem::path& path) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::SecByteBlock key(kKeySize);
  rng.GenerateBlock(key.data(), key.size());
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  AtomicWriteOptions options;
  options.keepExisting = true;
  return writeFileAtomically(path, bytes, options);
}

Status loadKey(const std::filesystem::path& secureDir, bool create, CryptoPP::SecByteBlock& key) {
  const std::filesystem::path path = userDir(secureDir, ::geteuid()) / kKeyFileName;
  bool missing = false;
  Status s = readKey(path, key, missing);
  // Only a missing file leads on to creation. A key that is unreadable, of the wrong size or open
  // to others is returned as an error, since replacing it would make every blob protected with it
  // unreadable.
  if (s || !missing) return s;
  if (!create) {
    return Status::error(win32::kDecryptionFailed, "no protection key exists for user " +
                                                       std::to_string(::geteuid()) + " (" +
                                                       path.string() + ")");
  }
  if (Status c = createKey(path); !c) return c;
  // Reads the key back instead of using the bytes just generated: when another process created the
  // file first, its key is the one that counts, and both must encrypt with the same one.
  return readKey(path, key, missing);
}

void putHeader(std::uint8_t* out, std::uint32_t uid) {
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[4] = kVersion;
  out[5] = out[6] = out[7] = 0;
  // Lowest byte first, whatever the machine's byte order: uid 1000 (0x3E8) is stored as E8 03 00
  // 00.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(uid >> (8 * i));
}

}  // namespace

DataProtector::DataProtector(std::filesystem::path secureDir) : secureDir_(std::move(secureDir)) {}

// Unlike prepareUserDir, takes any uid and skips the checkPrivate step, which demands ownership by
// the caller and would refuse a folder made for someone else.
Status DataProtector::prepareUserFolder(uid_t uid) const {
  if (Status s = makeDirectories(secureDir_); !s) return s;
  if (Status s = prepareKeysDir(keysDir(secureDir_)); !s) return s;
  return preparePerUserFolder(keysDir(secureDir_), uid);
}

std::filesystem::path DataProtector::keyFilePath() const {
  return userDir(secureDir_, ::geteuid()) / kKeyFileName;
}

Result<std::vector<std::uint8_t>> DataProtector::protect(std::string_view plain) const {
  if (Status s = prepareUserDir(secureDir_); !s) return s;
  CryptoPP::SecByteBlock key;
  if (Status s = loadKey(secureDir_, true, key); !s) return s;

  // For 5 bytes of data the blob has 45: header at 0, nonce at 12, ciphertext at 24, tag at 29.
  // GCM keeps the ciphertext as long as the plain text, so no padding is needed.
  std::vector<std::uint8_t> blob(kOverhead + plain.size());
  putHeader(blob.data(), static_cast<std::uint32_t>(::geteuid()));
  std::uint8_t* nonce = blob.data() + kHeaderSize;
  std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t* tag = cipher + plain.size();
  CryptoPP::AutoSeededRandomPool rng;
  // Must be fresh for each blob: two blobs under one key and nonce would reveal relations between
  // their plain texts and weaken the tag. It is no secret and travels in the blob.
  rng.GenerateBlock(nonce, kNonceSize);
  try {
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(key.data(), key.size(), nonce, kNonceSize);
    // The header goes in as additional authenticated data: it stays readable, but the tag covers
    // it, the reserved bytes included.
    enc.EncryptAndAuthenticate(cipher, tag, kTagSize, nonce, kNonceSize, blob.data(), kHeaderSize,
                               reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
  } catch (const CryptoPP::Exception& e) {
    return Status::error(win32::kInternalError, std::string("encrypt: ") + e.what());
  }
  return blob;
}

Status DataProtector::unprotect(std::span<const std::uint8_t> blob, std::string& plain) const {
  plain.clear();
  // The size test comes first, as the later tests and the subtraction of kOverhead rely on it. A
  // blob of exactly 40 bytes is valid and holds empty data.
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 ||
      blob[4] != kVersion) {
    return Status::error(win32::kInvalidData, "the data (" + std::to_string(blob.size()) +
                                                  " bytes) is not protected data");
  }
  std::uint32_t owner = 0;
  for (int i = 0; i < 4; ++i) owner |= static_cast<std::uint32_t>(blob[8 + i]) << (8 * i);
  // The uid is not yet authenticated here; the test serves to name the owner in the error before a
  // key is looked for. The tag check below covers the same bytes.
  if (owner != static_cast<std::uint32_t>(::geteuid())) {
    return Status::error(win32::kDecryptionFailed,
                         "the data was protected by user " + std::to_string(owner) +
                             " and cannot be read by user " + std::to_string(::geteuid()));
  }
  CryptoPP::SecByteBlock key;
  if (Status s = loadKey(secureDir_, false, key); !s) return s;

  const std::uint8_t* nonce = blob.data() + kHeaderSize;
  const std::uint8_t* cipher = nonce + kNonceSize;
  const std::size_t cipherSize = blob.size() - kOverhead;
  const std::uint8_t* tag = cipher + cipherSize;
  // Decrypts into a block that wipes itself on release, so text that fails verification never
  // reaches the caller's string.
  CryptoPP::SecByteBlock out(cipherSize);
  bool verified = false;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
    dec.SetKeyWithIV(key.data(), key.size(), nonce, kNonceSize);
    verified = dec.DecryptAndVerify(out.data(), tag, kTagSize, nonce, kNonceSize, blob.data(),
                                    kHeaderSize, cipher, cipherSize);
  } catch (const CryptoPP::Exception& e) {
    return Status::error(win32::kInternalError, std::string("decrypt: ") + e.what());
  }
  if (!verified) {
    return Status::error(win32::kDecryptionFailed,
                         "the protected data failed its integrity check (changed, or made with "
                         "another key)");
  }
  // Reserve first so that assigning never reallocates and leaves a copy behind.
  plain.reserve(cipherSize);
  plain.assign(reinterpret_cast<const char*>(out.data()), cipherSize);
  return Status::ok();
}

}  // namespace platform::credentials
