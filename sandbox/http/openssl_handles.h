/*
 * Ties each OpenSSL object type to its free function through a unique_ptr alias, so that an early
 * return or an exception releases the object without cleanup code. One deleter template serves the
 * aliases and takes the free function as its template argument.
 */
#pragma once

// Owning handles for the OpenSSL objects the sandbox and its tests use (the sandbox links OpenSSL itself).

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vexa::sandbox {

// The function is part of the type, so the deleter stores nothing and two handles with different
// free functions are different types.
template <auto Free>
struct OpensslDeleter {
  // T is deduced from the pointer; unique_ptr calls this only for a pointer that is not null.
  template <class T>
  void operator()(T* object) const {
    // A result is dropped: BIO_free, for one, returns an int.
    Free(object);
  }
};

// OPENSSL_free is a macro; text that OpenSSL allocated is released through this.
inline void freeOpensslText(char* text) { OPENSSL_free(text); }

using OpensslText = std::unique_ptr<char, OpensslDeleter<freeOpensslText>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpensslDeleter<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslDeleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslDeleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpensslDeleter<X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpensslDeleter<X509_STORE_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpensslDeleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpensslDeleter<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpensslDeleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpensslDeleter<GENERAL_NAME_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpensslDeleter<ASN1_OCTET_STRING_free>>;
using Ia5StringPtr = std::unique_ptr<ASN1_IA5STRING, OpensslDeleter<ASN1_IA5STRING_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpensslDeleter<EVP_CIPHER_CTX_free>>;

}  // namespace vexa::sandbox
