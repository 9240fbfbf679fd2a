#include "SslCtxWrap.h"

const SSL_METHOD* chooseSslMethod() { return TLS_method(); }

void SslCtxWrap::set_new(const SSL_METHOD* method) { _ctx.reset(SSL_CTX_new(method)); }
