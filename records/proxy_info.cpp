/*
 * Keeps proxy settings in one flat record, reads them from XML and writes them back. Parsing wipes
 * the record first, so nothing survives from an earlier use, and works out `present` only on
 * reaching the end tag. The enabling variant runs the plain parse and then derives the switches
 * from the names found. Writing escapes the user names and passwords, while server names and the
 * no_proxy text are printed as stored.
 */
#include "records/proxy_info.h"

#include <string.h>

#include "support/xml_escape.h"
#include "support/xml_reader.h"

void PROXY_INFO::clear() {
    memset(this, 0, sizeof(*this));
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_READER& xp) {
    memset(this, 0, sizeof(*this));
    while (!xp.next_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/proxy_info")) {
            // Reached only for a complete element: after input that ends early, present stays
            // false even if a server name was read.
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        if (xp.read_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.read_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.read_bool("use_http_auth", use_http_auth)) continue;
        if (xp.read_text("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
        if (xp.read_text("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.read_text("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.read_text("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) {
            continue;
        }
        if (xp.read_text("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.read_text("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.read_text("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        if (xp.read_int("socks_server_port", socks_server_port)) continue;
        if (xp.read_int("http_server_port", http_server_port)) continue;
        // Any other tag is passed over; its contents are read as tokens.
    }
    return -112;
}

// Switches are only ever turned on here: one set by its own tag stays set even without a name. A
// failed parse returns before this step, and a port that was not given remains 0.
int PROXY_INFO::parse_and_enable(XML_READER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIO_STREAM& out) const {
    // Escaping lengthens a text, so the buffers are much larger than the 256-byte fields: 255
    // ampersands, each written as "&amp;", take 1275 characters.
    char s5_name[2048], s5_passwd[2048], http_name[2048], http_passwd[2048];
    xml_escape_text(socks5_user_name, s5_name, sizeof(s5_name));
    xml_escape_text(socks5_user_passwd, s5_passwd, sizeof(s5_passwd));
    xml_escape_text(http_user_name, http_name, sizeof(http_name));
    xml_escape_text(http_user_passwd, http_passwd, sizeof(http_passwd));

    out.print("<proxy_info>\n");
    // A switch that is off is left out altogether, which reads back as false because parse starts
    // from zero.
    if (use_http_proxy) out.print("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.print("    <use_socks_proxy/>\n");
    if (use_http_auth) out.print("    <use_http_auth/>\n");
    out.print(
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        socks_server_name, socks_server_port, http_server_name, http_server_port, s5_name,
        s5_passwd, http_name, http_passwd, no_proxy);
    // The server name decides for the whole group: without it, the protocol and port are dropped
    // even when they are set.
    if (autodetect_server_name[0]) {
        out.print("    <autodetect_protocol>%d</autodetect_protocol>\n", autodetect_protocol);
        out.print("    <autodetect_server_name>%s</autodetect_server_name>\n",
                  autodetect_server_name);
        out.print("    <autodetect_port>%d</autodetect_port>\n", autodetect_port);
    }
    out.print("</proxy_info>\n");
    return 0;
}
