/*
 * DNS Service Discovery for the Daved stack on Linux.
 *
 * The stack finds devices, their addresses and a Domain Manager through the
 * DNS-SD calls declared here. They are served by a multicast DNS querier that
 * runs inside the process on a thread of its own (one engine per process,
 * started with the first reference and stopped with the last). The engine
 * never calls into the stack: every reference has a descriptor of its own
 * (DNSServiceRefSockFD) that is readable exactly when replies wait for it, and
 * DNSServiceProcessResult, called on the caller's thread, delivers every reply
 * queued at the time of the call without ever blocking (all but the last with
 * kDNSServiceFlagsMoreComing).
 *
 *   DNSServiceRef conn, browse;
 *   DNSServiceCreateConnection(&conn);
 *   browse = conn;
 *   DNSServiceBrowse(&browse, kDNSServiceFlagsShareConnection, 0, "_http._tcp", "local", on_browse, ctx);
 *   ... watch DNSServiceRefSockFD(conn) for reading, then DNSServiceProcessResult(conn) ...
 *   DNSServiceRefDeallocate(conn);  // also ends browse
 *
 * A shared connection's subordinates report on the connection's descriptor
 * and are processed through the connection. A callback may deallocate its own
 * reference, a sibling or the connection; nothing deallocated is called again.
 * Names in replies are in presentation form with RFC 6763 escaping ("\." for a
 * dot inside a label, "\\" for a backslash, "\DDD" for other bytes up to the
 * space); instance names given to and taken from browse and resolve are single
 * labels, unescaped.
 */
#ifndef DAVED_DNS_SD_H
#define DAVED_DNS_SD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _DNSServiceRef_t *DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef int32_t DNSServiceErrorType;

enum {
  kDNSServiceFlagsMoreComing = 0x1,
  kDNSServiceFlagsAdd = 0x2,
  kDNSServiceFlagsLongLivedQuery = 0x100,
  kDNSServiceFlagsForceMulticast = 0x400,
  kDNSServiceFlagsShareConnection = 0x4000
};

enum {
  kDNSServiceErr_NoError = 0,
  kDNSServiceErr_Unknown = -65537,
  kDNSServiceErr_NoSuchName = -65538,
  kDNSServiceErr_NoMemory = -65539,
  kDNSServiceErr_BadParam = -65540,
  kDNSServiceErr_BadReference = -65541,
  kDNSServiceErr_BadState = -65542,
  kDNSServiceErr_BadFlags = -65543,
  kDNSServiceErr_Unsupported = -65544,
  kDNSServiceErr_NotInitialized = -65545,
  kDNSServiceErr_BadInterfaceIndex = -65565,
  kDNSServiceErr_ServiceNotRunning = -65563,
  kDNSServiceErr_NoSuchRecord = -65554,
  kDNSServiceErr_Timeout = -65568
};

/* Interface 0 means every interface; any other index restricts questions and
 * answers to that interface. */
#define kDNSServiceInterfaceIndexAny 0u
#define kDNSServiceInterfaceIndexLocalOnly ((uint32_t)-1)

enum { kDNSServiceClass_IN = 1 };
enum {
  kDNSServiceType_A = 1,
  kDNSServiceType_PTR = 12,
  kDNSServiceType_TXT = 16,
  kDNSServiceType_AAAA = 28,
  kDNSServiceType_SRV = 33,
  kDNSServiceType_ANY = 255
};

/* Room for a full name in presentation form, terminator included. */
#define kDNSServiceMaxDomainName 1009

/* Property of DNSServiceGetProperty: the engine's version as a uint32_t. */
#define kDNSServiceProperty_DaemonVersion "DaemonVersion"

typedef void (*DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      DNSServiceErrorType errorCode, const char *serviceName,
                                      const char *regtype, const char *replyDomain, void *context);

/* port is in network byte order; txtRecord holds the raw TXT bytes. */
typedef void (*DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                       DNSServiceErrorType errorCode, const char *fullname,
                                       const char *hosttarget, uint16_t port, uint16_t txtLen,
                                       const unsigned char *txtRecord, void *context);

/* rdata is the record's data with every name in it decompressed, byte for
 * byte the same for a record's add and its remove. */
typedef void (*DNSServiceQueryRecordReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                           uint16_t rdlen, const void *rdata, uint32_t ttl, void *context);

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *sdRef);

/* regtype is "_service._udp" or "_service._tcp" (a trailing dot allowed),
 * optionally followed by "," and one subtype; domain null, "" or "local". */
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                     const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                     void *context);

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char *name, const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context);

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char *fullname, uint16_t rrtype,
                                          uint16_t rrclass, DNSServiceQueryRecordReply callBack,
                                          void *context);

/* Delivers the replies waiting for sdRef (a connection or an independent
 * reference; a subordinate is refused with kDNSServiceErr_BadReference). */
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);

/* The descriptor to watch for reading; a subordinate answers its
 * connection's. -1 for a null reference. */
int DNSServiceRefSockFD(DNSServiceRef sdRef);

/* Ends the reference; for a connection also every subordinate of it. */
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

/* Asks the network again for the named records (rdata null or rdlen 0: every
 * record of that name and type; for type PTR also the PTR records that point
 * at fullname). Records that nobody confirms within three seconds are flushed
 * and their removals delivered. */
DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                              const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                              uint16_t rdlen, const void *rdata);

/* fullName must hold kDNSServiceMaxDomainName bytes; service may be null. */
DNSServiceErrorType DNSServiceConstructFullName(char *fullName, const char *service, const char *regtype,
                                                const char *domain);

/* "DaemonVersion": *size must be at least 4; writes a uint32_t. */
DNSServiceErrorType DNSServiceGetProperty(const char *property, void *result, uint32_t *size);

/* The value of key in a TXT record (null when the key is absent or has no
 * "="), its length in *valueLen. */
const void *TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key, uint8_t *valueLen);

/* 1 when the TXT record has an item with that key (with or without value). */
int TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key);

#ifdef __cplusplus
}
#endif

#endif
