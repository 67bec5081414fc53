// The STORE loader for skf: URIs. A URI that names a container (serial, app and container)
// gives that container's objects: the private key (after the user PIN), the public key and the
// certificate of its signing pair (usage=enc: its encryption pair). A partial URI is a listing:
// the full URI of every object it matches, and no PIN asked; a program that wants one key from
// a partial URI gets it when exactly one matches, and an error naming what to add otherwise.
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>
#include <openssl/store.h>
#include <openssl/x509.h>

#include <cstring>

#include "provider.h"

namespace korvex::ossl {

namespace {

enum class Kind { kPrivate, kPublic, kCert };

// The pair pointer aims into StoreCtx::pairs, so that vector must not change once Build has made
// the items.
struct Item {
  Kind kind;
  const KeyPair* pair;
};

// The state of one opened URI: Open creates it, Close deletes it. The keys are read at the first
// Load and not in Open, so an expected type set in between still counts.
struct StoreCtx {
  ProvCtx* prov = nullptr;
  KeyUri uri;
  int expect = 0;
  bool built = false, eof = false, asNames = false;
  std::vector<KeyPair> pairs;
  std::vector<Item> items;
  size_t next = 0;
  Failure pending;  // raised once the listing is out
  // Holds a share of each key object whose address Load gave out, until the context is closed.
  std::vector<std::shared_ptr<const KeyData>> refs;

  ~StoreCtx() {
    for (auto& r : refs) ForgetReference(r.get());
  }
};

const char* AlgName(const KeyPair& p) { return p.pub.alg == KeyAlg::kRsa ? "RSA" : "SM2"; }

// Builds text for people, such as "RSA-2048 private key, signing pair (inside the key)". A
// certificate that cannot be parsed is still described, only without its subject.
std::string Describe(const Item& it) {
  const KeyPair& p = *it.pair;
  const std::string pair = p.enc ? "encryption pair" : "signing pair";
  std::string alg = p.pub.alg == KeyAlg::kRsa ? "RSA-" + std::to_string(p.pub.bits) : "SM2";
  if (it.kind == Kind::kPrivate) return alg + " private key, " + pair + " (inside the key)";
  if (it.kind == Kind::kPublic) return alg + " public key, " + pair;
  std::string subject;
  const unsigned char* d = p.cert.data();
  // d2i_X509 moves the pointer it is given, hence the separate d. The returned X509 belongs to
  // this function and is freed below.
  if (X509* x = d2i_X509(nullptr, &d, static_cast<long>(p.cert.size())); x != nullptr) {
    char buf[256];
    if (X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf) != nullptr) subject = std::string(": ") + buf;
    X509_free(x);
  }
  return "certificate, " + pair + subject;
}

UriType TypeOf(Kind k) {
  return k == Kind::kPrivate ? UriType::kPrivate : k == Kind::kPublic ? UriType::kPublic : UriType::kCert;
}

// Both filters must agree: the type in the URI and the type the program expects. A URI for a
// certificate opened by a program expecting a private key matches nothing.
bool Wanted(const StoreCtx& s, Kind k) {
  if (s.uri.type != UriType::kAny && s.uri.type != TypeOf(k)) return false;
  switch (s.expect) {
    case OSSL_STORE_INFO_PKEY:
      return k == Kind::kPrivate;
    case OSSL_STORE_INFO_PUBKEY:
      return k == Kind::kPublic;
    case OSSL_STORE_INFO_CERT:
      return k == Kind::kCert;
    case 0:
      return true;
    default:
      return false;  // parameters, CRLs: the keys hold none
  }
}

const char* KindWord(int expect) {
  return expect == OSSL_STORE_INFO_PKEY     ? "private key"
         : expect == OSSL_STORE_INFO_PUBKEY ? "public key"
                                            : "certificate";
}

// Fills items in one of two ways: real objects when the URI settles the choice, or names when it
// does not. With a partial URI, an expected private key and two containers with signing keys,
// preferred holds 2, so the names are listed and the ambiguity error waits in pending.
Failure Build(StoreCtx& s) {
  Failure f = ListPairs(s.uri, s.pairs);
  if (f.Failed()) return f;
  std::vector<Item> all;
  for (const KeyPair& p : s.pairs) {
    for (Kind k : {Kind::kPrivate, Kind::kPublic, Kind::kCert}) {
      // A pair may have a certificate and no readable public key, or the reverse; each object is
      // offered only when its own data is there.
      if ((k == Kind::kCert) ? p.cert.empty() : !p.hasKey) continue;
      if (Wanted(s, k)) all.push_back({k, &p});
    }
  }
  // A key wanted without a usage is the signing pair's.
  std::vector<Item> preferred;
  // When the URI does give a usage, ListPairs has already dropped the other pairs, so everything
  // passes here.
  for (const Item& it : all)
    if (s.uri.usage != UriUsage::kAny || !it.pair->enc) preferred.push_back(it);
  // Naming a container asks for the objects themselves, so finding none is an error and not an
  // empty listing.
  if (s.uri.NamesContainer()) {
    s.items = preferred;
    if (s.items.empty())
      return {kReasonNoObject, "container " + s.uri.container + " of application " + s.uri.app + " on key " +
                                   s.uri.serial + " holds no " + (s.expect != 0 ? KindWord(s.expect) : "object") +
                                   " of that type and usage"};
    return {};
  }
  const bool oneWanted =
      s.expect == OSSL_STORE_INFO_PKEY || s.expect == OSSL_STORE_INFO_PUBKEY || s.expect == OSSL_STORE_INFO_CERT;
  // Counting preferred and not all means that a container's encryption pair does not make its
  // signing key ambiguous.
  if (oneWanted && preferred.size() == 1) {
    s.items = preferred;
    return {};
  }
  // This also happens when only encryption pairs match, since they are chosen only by a usage in
  // the URI.
  if (oneWanted && preferred.empty())
    return {kReasonNoObject, std::string("no ") + KindWord(s.expect) + " matches the URI"};
  // The listing shows encryption pairs too. With two signing keys and one encryption key the error
  // below counts 2 while three names are listed. Without an expected type, an empty listing is no
  // error.
  s.items = all;
  s.asNames = true;
  if (oneWanted) {
    std::string which;
    for (const Item& it : preferred) {
      if (!which.empty()) which += ", ";
      which += "serial=" + it.pair->serial + ";app=" + it.pair->app + ";container=" + it.pair->container;
    }
    s.pending = {kReasonAmbiguous, "the URI matches " + std::to_string(preferred.size()) + " " + KindWord(s.expect) +
                                       "s (" + which + "): add serial, app and container to choose one"};
  }
  return {};
}

void* Open(void* provctx, const char* uri) {
  auto* prov = static_cast<ProvCtx*>(provctx);
  auto s = std::make_unique<StoreCtx>();
  s->prov = prov;
  std::string why;
  if (uri == nullptr || !ParseKeyUri(uri, s->uri, why)) {
    // Another loader's URI is not ours to judge.
    if (uri != nullptr && std::strncmp(uri, "skf:", 4) != 0 && std::strncmp(uri, "SKF:", 4) != 0) return nullptr;
    Raise(prov, kReasonBadUri, why);
    return nullptr;
  }
  // From here libcrypto holds the context and gives it back through Close.
  return s.release();
}

const OSSL_PARAM* SettableCtxParams(void*) {
  static const OSSL_PARAM p[] = {OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr),
                                 OSSL_PARAM_utf8_string(OSSL_STORE_PARAM_PROPERTIES, nullptr, 0),
                                 OSSL_PARAM_utf8_string(OSSL_STORE_PARAM_INPUT_TYPE, nullptr, 0), OSSL_PARAM_END};
  return p;
}

// The expected object type is used; the properties, input type and search criteria OpenSSL's
// programs pass to every store have no bearing on skf: objects and are accepted as they are.
int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto* s = static_cast<StoreCtx*>(vctx);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
  // A call without this parameter keeps the earlier value; only a value that does not convert to
  // int fails.
  if (p != nullptr && !OSSL_PARAM_get_int(p, &s->expect)) return 0;
  return 1;
}

// Looks for a PIN in the URI first, then for a login already in force, and asks through the
// callback last. A PIN in the URI goes to Login even when the application is logged in.
Failure LoginFor(StoreCtx& s, const KeyPair& p, OSSL_PASSPHRASE_CALLBACK* pwCb, void* pwArg) {
  Pin pin;
  Failure f = PinFromUri(s.uri, pin);
  if (f.Failed()) return f;
  if (pin.Empty()) {
    if (p.link->LoggedIn(p.app)) return {};  // this process logged in to it already
    if (pwCb != nullptr) {
      std::string info = "PIN for " + p.app + " on " + p.serial;
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PASSPHRASE_PARAM_INFO, info.data(), 0),
                             OSSL_PARAM_END};
      char buf[65] = {};
      size_t len = 0;
      // The callback is offered 64 of the 65 bytes, and its length is checked before use. The
      // buffer is wiped whether or not it succeeded.
      if (pwCb(buf, sizeof buf - 1, &len, params, pwArg) && len < sizeof buf) pin.Text().assign(buf, len);
      OPENSSL_cleanse(buf, sizeof buf);
    }
    if (pin.Empty())
      return {kReasonNoPin, "no PIN given for application " + p.app + " on key " + p.serial +
                                " (a pass phrase, or ?pin-source=file:PATH in the URI)"};
  }
  return p.link->Login(p.app, pin.Text());
}

// Gives out one item per call. The first call also builds the list; a failure there or at login
// sets eof, so later calls return 0 at once.
int Load(void* vctx, OSSL_CALLBACK* objectCb, void* objectArg, OSSL_PASSPHRASE_CALLBACK* pwCb, void* pwArg) {
  auto* s = static_cast<StoreCtx*>(vctx);
  if (s->eof) return 0;
  if (!s->built) {
    // Set before Build runs, so a failed listing is not repeated.
    s->built = true;
    Failure f = Build(*s);
    if (f.Failed()) {
      s->eof = true;
      Raise(s->prov, f);
      return 0;
    }
  }
  // Reached only with an empty list, because the last item of any other list sets eof itself. It
  // ends as a success with no object.
  if (s->next >= s->items.size()) {
    s->eof = true;
    return 1;
  }
  // The position moves on before delivery, so an item whose callback fails is not given again.
  const Item it = s->items[s->next++];
  const KeyPair& p = *it.pair;
  int ok;
  const std::string desc = Describe(it);
  if (s->asNames) {
    // Usage and type are always spelled out, so a signing key and an encryption key of one
    // container get different names.
    std::string name =
        FormatKeyUri(p.serial, p.app, p.container, p.enc ? UriUsage::kEnc : UriUsage::kSign, TypeOf(it.kind));
    int type = OSSL_OBJECT_NAME;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
                           OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA, name.data(), 0),
                           OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DESC, const_cast<char*>(desc.c_str()), 0),
                           OSSL_PARAM_END};
    // The parameters point at locals, which live only until the callback returns.
    ok = objectCb(params, objectArg);
  } else if (it.kind == Kind::kCert) {
    int type = OSSL_OBJECT_CERT;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
        OSSL_PARAM_construct_octet_string(OSSL_OBJECT_PARAM_DATA, const_cast<uint8_t*>(p.cert.data()), p.cert.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DESC, const_cast<char*>(desc.c_str()), 0), OSSL_PARAM_END};
    ok = objectCb(params, objectArg);
  } else {
    // Only a private key needs the login; public keys and certificates are given without a PIN.
    if (it.kind == Kind::kPrivate) {
      Failure f = LoginFor(*s, p, pwCb, pwArg);
      if (f.Failed()) {
        s->eof = true;  // a refused PIN is never tried again
        Raise(s->prov, f);
        return 0;
      }
    }
    // The pair is copied because s->pairs goes away with the context, while this object is shared
    // and can outlive it.
    auto d = std::make_shared<KeyData>();
    d->alg = p.pub.alg;
    d->pub = p.pub;
    d->hasPrivate = it.kind == Kind::kPrivate;
    d->link = p.link;
    d->serial = p.serial;
    d->app = p.app;
    d->container = p.container;
    d->enc = p.enc;
    d->cert = p.cert;
    // Registered before the callback, which may look the reference up while it runs.
    RegisterReference(d);
    s->refs.push_back(d);
    // The reference is the address itself, not the key data: the octet string holds the
    // sizeof(void*) bytes of ref.
    const void* ref = d.get();
    int type = OSSL_OBJECT_PKEY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type),
        OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>(AlgName(p)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &ref, sizeof ref),
        OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DESC, const_cast<char*>(desc.c_str()), 0), OSSL_PARAM_END};
    ok = objectCb(params, objectArg);
  }
  // The end is reported together with the last item: of three items, the third Load delivers and
  // sets eof. A waiting ambiguity error is raised here, after the last name.
  if (s->next >= s->items.size()) {
    s->eof = true;
    if (s->pending.Failed()) Raise(s->prov, s->pending);
  }
  return ok;
}

int Eof(void* vctx) { return static_cast<StoreCtx*>(vctx)->eof ? 1 : 0; }

int Close(void* vctx) {
  delete static_cast<StoreCtx*>(vctx);
  return 1;
}

int ExportObject(void*, const void* ref, size_t refSize, OSSL_CALLBACK* cb, void* cbarg) {
  std::shared_ptr<const KeyData> d = FindReference(ref, refSize);
  // A private key is not handed out: libcrypto then loads it into this provider's key management.
  if (d == nullptr || d->hasPrivate) return 0;
  return ExportPublic(*d, cb, cbarg);
}

// libcrypto casts each pointer back to the signature its id prescribes, so the compiler cannot
// catch a function that does not match its id.
#define KX_FN(id, f) \
  { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

const OSSL_DISPATCH kStoreLoader[] = {KX_FN(OSSL_FUNC_STORE_OPEN, Open),
                                      KX_FN(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, SettableCtxParams),
                                      KX_FN(OSSL_FUNC_STORE_SET_CTX_PARAMS, SetCtxParams),
                                      KX_FN(OSSL_FUNC_STORE_LOAD, Load),
                                      KX_FN(OSSL_FUNC_STORE_EOF, Eof),
                                      KX_FN(OSSL_FUNC_STORE_CLOSE, Close),
                                      KX_FN(OSSL_FUNC_STORE_EXPORT_OBJECT, ExportObject),
                                      {0, nullptr}};

}  // namespace korvex::ossl
