// The system's socket headers (BSD sockets or Winsock 2) for the files that call getaddrinfo,
// inet_ntop and the sockaddr types directly.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
