/*
 * Encrypts and decrypts texts with AES in CBC mode and carries the encrypted bytes as Base64 in
 * wide strings. The factory picks one of two implementations by the OS version and initializes it,
 * which loads the key data and IV from CipherSettings into the object's Evp record. The string
 * operations convert to UTF-8 and call the byte operations of that implementation, which hand the
 * record's key and IV to runCipher. Until initialize has succeeded, the byte operations return
 * false; the string operations show a failure as an empty string.
 */
#include "installer/helmswardn/cipher/Cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "common/SystemInfo.h"
#include "installer/helmswardn/cipher/Base64Utl.h"
#include "installer/helmswardn/cipher/CipherSettings.h"

namespace tessaband {

namespace {

// The bytes must be overwritten before clear, which only sets the size to zero and leaves the
// memory as it was. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
// that is not read again.
void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

// InitFailed means that no context could be made or that it refused the cipher, key or IV; Failed
// means that the data did not go through, as with wrong padding on decryption. The AES-128 class
// logs only the first.
enum class Step { Done, InitFailed, Failed };

// One whole message through a fresh context: from the IV, PKCS#7 padding.
Step runCipher(const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv, bool encrypt,
               const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Step::InitFailed;
  Step step = Step::Failed;
  // Padding adds 1 to 16 bytes, so the output can be one block longer than the input: 5 bytes
  // become 16, and 16 bytes become 32.
  std::vector<std::uint8_t> buffer(in.size() + 16);
  int written = 0;
  int last = 0;
  if (EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) {
    step = Step::InitFailed;
  } else if (EVP_CipherUpdate(ctx, buffer.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
             EVP_CipherFinal_ex(ctx, buffer.data() + written, &last) == 1) {
    buffer.resize(static_cast<std::size_t>(written + last));
    // The caller's vector changes only on success. Its former content moves into buffer and is
    // wiped below, as is any partly decrypted text after a failure.
    out.swap(buffer);
    step = Step::Done;
  }
  EVP_CIPHER_CTX_free(ctx);
  wipe(buffer);
  return step;
}

}  // namespace

// ---- choosing the form ----------------------------------------------------------------------

int checkSupportEncryptMethod() {
  SystemInfo systemInfo;
  return checkSupportEncryptMethod(systemInfo);
}

// The result selects the class in create: 1 for major version 6 and up, 0 for 5.1 and later 5.x,
// and 2 (no cipher) for anything else. So 6.1 gives 1, 5.2 gives 0 and 5.0 gives 2. An exception
// from the version query also counts as 2.
int checkSupportEncryptMethod(SystemInfo& systemInfo) {
  try {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::wstring servicePack;
    std::uint8_t productType = 0;
    systemInfo.getOSVersionInfo(major, minor, build, servicePack, productType);
    if (major >= 6) return 1;
    if (major == 5 && minor >= 1) return 0;
    return 2;
  } catch (...) {
    TB_LOG_ERROR(L"unknown error.");
    return 2;
  }
}

// ---- the text operations ----------------------------------------------------------------------

Cipher::~Cipher() = default;

// Copies the text into a byte vector for the implementation's overload, then wipes that copy
// whether or not the encryption worked. Empty text is refused.
bool Cipher::EncryptAES(const std::string& utf8, std::vector<std::uint8_t>& encrypted) {
  try {
    if (utf8.empty()) return false;
    std::vector<std::uint8_t> plain(utf8.begin(), utf8.end());
    const bool ok = EncryptAES(plain, encrypted);
    wipe(plain);
    return ok;
  } catch (...) {
    TB_LOG_ERROR(L"unknown error.");
    return false;
  }
}

bool Cipher::DecryptAES(const std::vector<std::uint8_t>& encrypted, std::string& utf8) {
  try {
    if (encrypted.empty()) return false;
    std::vector<std::uint8_t> plain;
    if (!DecryptAES(encrypted, plain)) return false;
    // Appends rather than assigns, so the caller has to pass an empty string to get the decrypted
    // text alone, as decryptString does.
    utf8.append(plain.begin(), plain.end());
    wipe(plain);
    return true;
  } catch (...) {
    TB_LOG_ERROR(L"unknown error.");
    return false;
  }
}

std::wstring Cipher::encryptString(const std::wstring& text) {
  std::string utf8;
  try {
    if (!StringUtl::tryToUtf8(text, utf8)) throw std::runtime_error("no UTF-8 form");
    std::vector<std::uint8_t> encrypted;
    // A failed encryption goes on with no bytes, which encode to an empty string, the same result
    // as the catch below gives. Empty text ends this way too.
    if (!EncryptAES(utf8, encrypted)) encrypted.clear();
    wipe(utf8);
    return StringUtl::fromUtf8(Base64Utl::encode(encrypted));
  } catch (...) {
    wipe(utf8);
    return std::wstring();
  }
}

std::wstring Cipher::decryptString(const std::wstring& encrypted) {
  std::string utf8;
  try {
    std::string text;
    if (!StringUtl::tryToUtf8(encrypted, text)) throw std::runtime_error("no UTF-8 form");
    std::vector<std::uint8_t> bytes;
    // Text that is not Base64 leaves no bytes, and DecryptAES refuses empty input, so both
    // failures meet in the next line and yield an empty string.
    if (!Base64Utl::decode(text, bytes)) bytes.clear();
    if (!DecryptAES(bytes, utf8)) wipe(utf8);
    std::wstring plain = StringUtl::fromUtf8(utf8);
    // An empty conversion of non-empty bytes is taken as a sign that they were not UTF-8. This has
    // to be worked out before the wipe, which empties utf8.
    const bool invalid = plain.empty() && !utf8.empty();
    wipe(utf8);
    if (invalid) throw std::runtime_error("not UTF-8");
    return plain;
  } catch (...) {
    wipe(utf8);
    return std::wstring();
  }
}

std::shared_ptr<Cipher> Cipher::create() {
  try {
    SystemInfo systemInfo;
    return create(systemInfo);
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<Cipher> Cipher::create(SystemInfo& systemInfo) {
  try {
    std::shared_ptr<Cipher> cipher;
    switch (checkSupportEncryptMethod(systemInfo)) {
      case 0:
        cipher = std::make_shared<CipherCryptAPIImpl>();
        break;
      case 1:
        cipher = std::make_shared<CipherBCryptAPIImpl>();
        break;
      default:
        return nullptr;
    }
    // The result is not passed on, so a non-null cipher does not prove that the settings were
    // loaded. After a failed initialize the encrypt and decrypt calls of either class return
    // false.
    cipher->initialize();
    return cipher;
  } catch (...) {
    return nullptr;
  }
}

// ---- AES-256 with the key derived from the passphrase -----------------------------------------

struct CipherCryptAPIImpl::Evp {
  EVP_CIPHER* cipher = nullptr;
  bool hasHash = false;
  bool hasKey = false;
  std::array<std::uint8_t, 20> hash{};
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
};

CipherCryptAPIImpl::CipherCryptAPIImpl() : m_evp(std::make_unique<Evp>()) {}

CipherCryptAPIImpl::~CipherCryptAPIImpl() { finalize(); }

// The order is fixed: generateHash needs the fetched cipher, and generateCryptKey needs the hash.
// Each failure goes through finalize, so no half-built key stays behind.
bool CipherCryptAPIImpl::initialize() {
  CipherSettings settings;
  if (!settings.load()) {
    finalize();
    return false;
  }
  m_evp->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (m_evp->cipher == nullptr) {
    TB_LOG_ERROR(L"Cipher::CryptAcquireContext() is failed.");
    finalize();
    return false;
  }
  if (!generateHash(settings.passphrase())) {
    TB_LOG_ERROR(L"Cipher::generateHashCPS() is failed.");
    finalize();
    return false;
  }
  if (!generateCryptKey(settings.iv())) {
    TB_LOG_ERROR(L"Cipher::generateCryptKeyCPS() is failed.");
    finalize();
    return false;
  }
  return true;
}

// Stores the 20-byte SHA-1 of the passphrase, the input of generateCryptKey. On failure the hash
// is wiped and hasHash is not set, which makes generateCryptKey refuse to run.
bool CipherCryptAPIImpl::generateHash(const std::string& passphrase) {
  if (m_evp->cipher == nullptr) return false;
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (sha1 == nullptr) {
    TB_LOG_ERROR(L"Cipher::CryptCreateHash() is failed.");
    return false;
  }
  unsigned int length = 0;
  const bool ok =
      EVP_Digest(passphrase.data(), passphrase.size(), m_evp->hash.data(), &length, sha1, nullptr) == 1 &&
      length == m_evp->hash.size();
  EVP_MD_free(sha1);
  if (!ok) {
    OPENSSL_cleanse(m_evp->hash.data(), m_evp->hash.size());
    TB_LOG_ERROR(L"Cipher::CryptHashData() is failed.");
    return false;
  }
  m_evp->hasHash = true;
  return true;
}

// Follows the scheme of the Windows function CryptDeriveKey. Another constant, digest or order
// would give a different key, and text encrypted earlier could no longer be decrypted.
bool CipherCryptAPIImpl::generateCryptKey(const std::array<std::uint8_t, 16>& iv) {
  if (m_evp->cipher == nullptr || !m_evp->hasHash) return false;
  // The key of a hash shorter than the key: SHA-1 of the hash XORed into 64 bytes of 0x36, then of
  // 0x5C; the two digests joined, the first 32 bytes taken.
  std::array<std::uint8_t, 64> inner;
  std::array<std::uint8_t, 64> outer;
  inner.fill(0x36);
  outer.fill(0x5C);
  // Only the first 20 of the 64 bytes change; the other 44 keep their fill value. A hash byte of
  // 0xA9 becomes 0x9F in inner and 0xF5 in outer.
  for (std::size_t i = 0; i < m_evp->hash.size(); ++i) {
    inner[i] ^= m_evp->hash[i];
    outer[i] ^= m_evp->hash[i];
  }
  // One digest of 20 bytes is too short for the 32-byte key, so the key takes all of the first and
  // 12 bytes of the second.
  std::array<std::uint8_t, 40> derived{};
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned int l1 = 0;
  unsigned int l2 = 0;
  const bool ok = sha1 != nullptr &&
                  EVP_Digest(inner.data(), inner.size(), derived.data(), &l1, sha1, nullptr) == 1 &&
                  EVP_Digest(outer.data(), outer.size(), derived.data() + 20, &l2, sha1, nullptr) == 1 &&
                  l1 == 20 && l2 == 20;
  // Also reached when the fetch failed, as EVP_MD_free accepts null. The key-related buffers are
  // then wiped on both paths before ok is acted on.
  EVP_MD_free(sha1);
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  if (ok) std::memcpy(m_evp->key.data(), derived.data(), m_evp->key.size());
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!ok) {
    TB_LOG_ERROR(L"Cipher::CryptDeriveKey() is failed.");
    return false;
  }
  // CBC needs an IV of exactly one block, 16 bytes for AES. On a mismatch the key is already
  // copied, but hasKey stays unset and initialize wipes the key through finalize.
  if (EVP_CIPHER_get_iv_length(m_evp->cipher) != static_cast<int>(iv.size())) {
    TB_LOG_ERROR(L"Cipher::CryptSetKeyParam(IV) is failed.");
    return false;
  }
  m_evp->iv = iv;
  m_evp->hasKey = true;
  return true;
}

// Runs after a failed initialize and again from the destructor. The repeat does no harm, because
// the pointer is set to null after the free and EVP_CIPHER_free accepts null.
void CipherCryptAPIImpl::finalize() {
  try {
    if (!m_evp) return;
    OPENSSL_cleanse(m_evp->key.data(), m_evp->key.size());
    OPENSSL_cleanse(m_evp->hash.data(), m_evp->hash.size());
    OPENSSL_cleanse(m_evp->iv.data(), m_evp->iv.size());
    m_evp->hasKey = false;
    m_evp->hasHash = false;
    EVP_CIPHER_free(m_evp->cipher);
    m_evp->cipher = nullptr;
  } catch (...) {
    TB_LOG_ERROR(L"unknown error.");
  }
}

bool CipherCryptAPIImpl::EncryptAES(const std::vector<std::uint8_t>& plain,
                                    std::vector<std::uint8_t>& encrypted) {
  if (plain.empty() || !m_evp->hasKey) return false;
  return runCipher(m_evp->cipher, m_evp->key.data(), m_evp->iv.data(), true, plain, encrypted) == Step::Done;
}

bool CipherCryptAPIImpl::DecryptAES(const std::vector<std::uint8_t>& encrypted,
                                    std::vector<std::uint8_t>& plain) {
  // False covers an unusable object as well as data that does not decrypt, such as a length that
  // is not a multiple of 16; plain is then left as it was.
  if (encrypted.empty() || !m_evp->hasKey) return false;
  return runCipher(m_evp->cipher, m_evp->key.data(), m_evp->iv.data(), false, encrypted, plain) == Step::Done;
}

// ---- AES-128 with the key material ------------------------------------------------------------

struct CipherBCryptAPIImpl::Evp {
  EVP_CIPHER* cipher = nullptr;  // the "algorithm provider"
  // Two flags, because the IV and the key are set by separate methods, each with its own length
  // check.
  bool hasIv = false;
  bool hasKey = false;
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> iv{};
};

CipherBCryptAPIImpl::CipherBCryptAPIImpl() : m_evp(std::make_unique<Evp>()) {}

CipherBCryptAPIImpl::~CipherBCryptAPIImpl() {
  OPENSSL_cleanse(m_evp->key.data(), m_evp->key.size());
  OPENSSL_cleanse(m_evp->iv.data(), m_evp->iv.size());
  EVP_CIPHER_free(m_evp->cipher);
}

// Here the key material from the settings is the AES key itself, with no hash or derivation step
// as in the AES-256 class.
bool CipherBCryptAPIImpl::initialize() {
  CipherSettings settings;
  if (!settings.load()) return false;
  m_evp->cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  if (m_evp->cipher == nullptr) {
    TB_LOG_ERROR(L"Cipher::BCryptOpenAlgorithmProvider is failed.");
    return false;
  }
  // The key is set only if the IV was accepted. A failure of either undoes both and frees the
  // cipher, so the object is back in its unkeyed state; the one log message stands for both.
  if (!setIVKey(settings.iv()) || !setSymmetricKey(settings.keyMaterial())) {
    TB_LOG_ERROR(L"setIVKey() is failed.");
    OPENSSL_cleanse(m_evp->key.data(), m_evp->key.size());
    OPENSSL_cleanse(m_evp->iv.data(), m_evp->iv.size());
    m_evp->hasKey = m_evp->hasIv = false;
    EVP_CIPHER_free(m_evp->cipher);
    m_evp->cipher = nullptr;
    return false;
  }
  return true;
}

bool CipherBCryptAPIImpl::setIVKey(const std::array<std::uint8_t, 16>& iv) {
  try {
    // The IV is compared with the block size because in CBC it takes the place of a preceding
    // block: 16 bytes for AES.
    if (EVP_CIPHER_get_block_size(m_evp->cipher) != static_cast<int>(iv.size())) {
      TB_LOG_ERROR(L"Cipher::BCryptGetProperty is failed.");
      return false;
    }
    m_evp->iv = iv;
    m_evp->hasIv = true;
    return true;
  } catch (...) {
    TB_LOG_ERROR(L"unknown error");
    return false;
  }
}

bool CipherBCryptAPIImpl::setSymmetricKey(const std::array<std::uint8_t, 16>& keyMaterial) {
  if (EVP_CIPHER_get_key_length(m_evp->cipher) != static_cast<int>(keyMaterial.size())) {
    TB_LOG_ERROR(L"Cipher::BCryptGenerateSymmetricKey is failed.");
    return false;
  }
  m_evp->key = keyMaterial;
  m_evp->hasKey = true;
  return true;
}

bool CipherBCryptAPIImpl::EncryptAES(const std::vector<std::uint8_t>& plain,
                                     std::vector<std::uint8_t>& encrypted) {
  // A missing cipher or IV returns false without a log entry, which is also the outcome after a
  // failed initialize; DecryptAES logs the same state.
  if (plain.empty() || m_evp->cipher == nullptr || !m_evp->hasIv) return false;
  if (!m_evp->hasKey) {
    TB_LOG_ERROR(L"importKey() is failed.");
    return false;
  }
  const Step step = runCipher(m_evp->cipher, m_evp->key.data(), m_evp->iv.data(), true, plain, encrypted);
  if (step == Step::InitFailed) TB_LOG_ERROR(L"importKey() is failed.");
  return step == Step::Done;
}

bool CipherBCryptAPIImpl::DecryptAES(const std::vector<std::uint8_t>& encrypted,
                                     std::vector<std::uint8_t>& plain) {
  if (encrypted.empty()) return false;
  if (m_evp->cipher == nullptr || !m_evp->hasKey || !m_evp->hasIv) {
    TB_LOG_ERROR(L"importKey() is failed.");
    return false;
  }
  const Step step = runCipher(m_evp->cipher, m_evp->key.data(), m_evp->iv.data(), false, encrypted, plain);
  // Wrong padding or a bad length comes back as Step::Failed and is reported by the return value
  // alone.
  if (step == Step::InitFailed) TB_LOG_ERROR(L"importKey() is failed.");
  return step == Step::Done;
}

}  // namespace tessaband
