// brhttp_ssl: the "https" transport of the HTTP client, TLS over OpenSSL.
//
// BRHTTPSSL__register installs a low-level connection factory (brhttp.h)
// that takes every connection whose scheme is "https" or whose secure flag
// is set; its connect, send, receive and close then run TLS on the
// connection's socket. Both programs register it at start-up with the
// product's trust locations:
//   BRHTTPSSL__register(BRHTTPSSL_CA_FILE, BRHTTPSSL_CA_DIR);
// and unregister at exit. Without a registered transport an "https"
// connection is refused (brhttp.cc), never sent in clear text.
//
// Peers are verified: the chain must lead to a trusted root (the CA file
// and directory given, plus the file named by the preference "cafile" and
// the file named by the environment variable KX_CA_FILE), and the
// certificate must name the host (DNS name, or IP address for an address
// literal); SNI is sent for names. Only TLS 1.2 or newer is offered, with
// OpenSSL's default ciphers. A failed verification or handshake logs the
// certificate at fault and the library's errors and answers
// BRERROR_NO_CONNECTION.
//
// Every TLS call on a connection (the handshake, one read, the write of a
// record) finishes or fails within BRHTTPSSL_WAIT_MS, which replaces the
// connection's own read and write time-outs: a read that waits longer
// answers BRERROR_TIMED_OUT and leaves the connection usable, a write that
// waits longer answers BRERROR_TIMED_OUT and closes it (a TLS record cut
// in half cannot be resumed with other data).
//
// Thread-safety: register and unregister are serialised by a lock and are
// meant for the main thread before and after network activity; a second
// register while registered does nothing and keeps the first context. A
// connection keeps a reference on the context it was created with, so
// unregistering never pulls it from under a live connection. One
// connection is driven by one thread at a time (as every BRHTTPConnection).
#pragma once

#include <cstdint>

#include "base/brerror.h"

// The trust locations both programs register with.
inline constexpr const char BRHTTPSSL_CA_FILE[] = "/etc/ssl/kexaro_ca.pem";
inline constexpr const char BRHTTPSSL_CA_DIR[] = "/etc/ssl/certs";
// How long one TLS call may wait for the socket.
constexpr int32_t BRHTTPSSL_WAIT_MS = 30000;

// Creates the client context, loads the trusted roots (either location may
// be null; an absent CA file is not an error) and adds the factory.
// 0, or the error of BRHTTP__addLowConnFactory, or BRERROR_NO_MEMORY /
// BRERROR_FAULT when the context cannot be made.
brerror_t BRHTTPSSL__register(const char *caFile, const char *caDirectory);
// Removes the factory and drops the context; a later register starts anew.
// BRERROR_NO_ENTRY when not registered.
brerror_t BRHTTPSSL__unregister();
bool BRHTTPSSL__isRegistered();

// Shortens (or restores) the wait of every later TLS call; for tests that
// must not wait 30 s for a silent server.
void BRHTTPSSL__setWaitMs(int32_t ms);
