// Owners of OpenSSL objects, one per kind, freed with the matching call.
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace vrn::ossl {

// Deleters for std::unique_ptr. unique_ptr calls a deleter only for a non-null pointer, so each
// one receives a live object.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Plain free, for numbers that are not secret.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
// For numbers that hold secrets: wiped before they are freed.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
// Each object kind needs its own owner, since each one is released by a different free call.
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Frees the builder only. A parameter array that the builder produces is a separate allocation,
// released through ParamFree.
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
// Releases the whole parameter array with OSSL_PARAM_free.
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnClearPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

}  // namespace vrn::ossl
