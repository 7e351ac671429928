// The volunteer's proxy settings (element "proxy_info").
//
// Holds credentials: they are written only into the init data file (by
// write), never logged. Plain data: copying copies all bytes.
#pragma once

#include "records/record_io.h"

struct PROXY_INFO {
    bool present;   // derived: an HTTP or SOCKS server name is set
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];
    // Written but never parsed.
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;

    PROXY_INFO() { clear(); }
    // Everything off and empty, the three ports 80.
    void clear();
    // Reads the element after its "proxy_info" start tag. Every field starts
    // from zero (ports 0, not 80). 0, or -112 when the input ends first.
    int parse(XML_READER& xp);
    // parse, then switch on each proxy (and HTTP authentication) whose name
    // is given.
    int parse_and_enable(XML_READER& xp);
    // Returns 0.
    int write(MIO_STREAM& out) const;
};
