#pragma once

// OpenSSL's libcrypto, loaded on first use, the same copy that libcurl brings along for TLS. One copy in the
// process means one initialisation, and runs that never need it (help, argument errors) never load it.
// Each entry has the exact type of the OpenSSL function of that name.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace vexa::crypto {

#define VEXA_LIBCRYPTO_FUNCTIONS(X) \
  X(BIO_new)                        \
  X(BIO_new_mem_buf)                \
  X(BIO_free)                       \
  X(BIO_s_mem)                      \
  X(BIO_s_secmem)                   \
  X(BIO_ctrl)                       \
  X(BIO_ctrl_pending)               \
  X(PEM_read_bio)                   \
  X(PEM_write_bio_X509)             \
  X(PEM_write_bio_PrivateKey)       \
  X(d2i_X509)                       \
  X(d2i_X509_AUX)                   \
  X(X509_free)                      \
  X(X509_up_ref)                    \
  X(X509_STORE_new)                 \
  X(X509_STORE_add_cert)            \
  X(X509_STORE_free)                \
  X(EVP_PKEY_up_ref)                \
  X(X509_get0_pubkey)               \
  X(d2i_PrivateKey)                 \
  X(d2i_PKCS8_PRIV_KEY_INFO)        \
  X(PKCS8_PRIV_KEY_INFO_free)       \
  X(EVP_PKCS82PKEY)                 \
  X(EVP_PKEY_free)                  \
  X(EVP_PKEY_eq)                    \
  X(EVP_PKEY_get_base_id)           \
  X(ERR_clear_error)                \
  X(ERR_peek_last_error)            \
  X(CRYPTO_free)                    \
  X(CRYPTO_clear_free)              \
  X(EVP_md5)                        \
  X(EVP_Digest)                     \
  X(EVP_aes_256_gcm)                \
  X(EVP_CIPHER_CTX_new)             \
  X(EVP_CIPHER_CTX_free)            \
  X(EVP_CIPHER_CTX_ctrl)            \
  X(EVP_DecryptInit_ex)             \
  X(EVP_DecryptUpdate)              \
  X(EVP_DecryptFinal_ex)            \
  X(EVP_EncryptInit_ex)             \
  X(EVP_EncryptUpdate)              \
  X(EVP_EncryptFinal_ex)

struct LibCrypto {
#define VEXA_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  VEXA_LIBCRYPTO_FUNCTIONS(VEXA_LIBCRYPTO_MEMBER)
#undef VEXA_LIBCRYPTO_MEMBER
};

// The loaded library; nullptr with the reason when it cannot be loaded.
const LibCrypto* load(std::string& error);

}  // namespace vexa::crypto
