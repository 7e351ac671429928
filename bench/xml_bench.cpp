// The XML reader walking a realistic 10 KB init_data.xml and a 1 MB document
// from a file, against pugixml (load and walk) and expat on the same bytes.
// A second thread runs throughout, as the runtime's timer thread does in the
// program: the C library then locks a stream on every plain character read.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <pugixml.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_env.h"
#include "bench/bench_report.h"
#include "client_runtime/app_init_data.h"
#include "support/clock.h"
#include "support/mio_stream.h"
#include "support/xml_reader.h"

namespace {

// Both paths are set by main before a benchmark or a counted run starts. The first names a
// fixture, the second a file that main generates.
std::string init_data_path;
std::string large_path;

// Argument 0 selects the init data and any other value the large document, which matches the
// Arg(0) and Arg(1) registrations below.
const std::string& path_for(benchmark::State& state) { return state.range(0) == 0 ? init_data_path : large_path; }

std::string large_document() {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dataset>\n";
    // The size is tested before a record is added, so the text can pass the limit by one record.
    // Records near the end are about 150 bytes, and with the 11-byte closing tag they fit in the
    // 200 bytes held back, which keeps the document just under 1 MB (1,048,576 bytes).
    for (int i = 0; text.size() < (1u << 20) - 200; ++i) {
        std::string n = std::to_string(i);
        // The value steps by a quarter, so record 5 holds 1.250000. The &amp; gives the parsers an
        // entity to handle in each record, and flag an empty element.
        text += "  <record id=\"" + n + "\">\n    <name>sample_" + n + "</name>\n    <value>" +
                std::to_string(i * 0.25) + "</value>\n    <note>measured &amp; kept, run " + n +
                "</note>\n    <flag/>\n  </record>\n";
    }
    return text + "</dataset>\n";
}

void BM_xml_reader(benchmark::State& state) {
    const std::string& path = path_for(state);
    long tokens = 0;
    for (auto _ : state) {
        // Opening and closing the file are part of the timed work, because pugixml's load_file in
        // BM_pugixml also opens the file by path on each pass.
        FILE* f = fopen(path.c_str(), "r");
        if (!f) {
            state.SkipWithError("cannot open the document");
            return;
        }
        {
            // The inner block destroys the reader and then the stream before fclose, so neither
            // outlives the FILE it was built on.
            MIO_STREAM in;
            in.attach_file(f);
            XML_READER xp(in);
            while (!xp.next_tag()) ++tokens;
        }
        fclose(f);
    }
    // Using the count keeps the compiler from discarding the loop that produces it.
    benchmark::DoNotOptimize(tokens);
    state.SetBytesProcessed(state.iterations() * file_size(path));
}

// What the program runs on the client's file: the whole record read from it.
void BM_parse_init_data_file(benchmark::State& state) {
    // One record on the heap serves all iterations, so constructing it is not timed.
    std::unique_ptr<APP_INIT_DATA> aid(new APP_INIT_DATA);
    for (auto _ : state) {
        FILE* f = fopen(init_data_path.c_str(), "r");
        if (!f) {
            state.SkipWithError("cannot open the document");
            return;
        }
        int status = parse_init_data_file(f, *aid);
        // Closed before the status is looked at, so a failed parse does not leave the file open.
        fclose(f);
        if (status != 0) {
            state.SkipWithError("init_data.xml did not parse");
            return;
        }
        benchmark::DoNotOptimize(aid->wu_cpu_time);
    }
    state.SetBytesProcessed(state.iterations() * file_size(init_data_path));
}

// Sums lengths over the subtree so that names, values and attribute values are really read, not
// just linked. For <name>sample_0</name> the element gives 1 + 4 and its text child 1 + 8, 14 in
// all. Recursion goes as deep as the document nests.
size_t walk(const pugi::xml_node& node) {
    size_t seen = 1 + strlen(node.name()) + strlen(node.value());
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) seen += strlen(a.value());
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) seen += walk(child);
    return seen;
}

void BM_pugixml(benchmark::State& state) {
    const std::string& path = path_for(state);
    size_t seen = 0;
    for (auto _ : state) {
        // A new document each time, so building and freeing the tree both count, as they would for
        // a program that loads one file.
        pugi::xml_document doc;
        if (!doc.load_file(path.c_str())) {
            state.SkipWithError("pugixml could not load the document");
            return;
        }
        seen += walk(doc);
    }
    benchmark::DoNotOptimize(seen);
    state.SetBytesProcessed(state.iterations() * file_size(path));
}

// The handlers share one long passed as user data: a tag event adds 1, text adds its length.
// <name>sample_0</name> gives 1 + 8 + 1 = 10. Expat may deliver one text in several pieces, and
// adding lengths gives the same total however it is split.
void XMLCALL on_start(void* data, const XML_Char*, const XML_Char**) { ++*static_cast<long*>(data); }
void XMLCALL on_end(void* data, const XML_Char*) { ++*static_cast<long*>(data); }
void XMLCALL on_text(void* data, const XML_Char*, int length) { *static_cast<long*>(data) += length; }

void BM_expat(benchmark::State& state) {
    const std::string& path = path_for(state);
    long seen = 0;
    static char buffer[65536];
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "r");
        if (!f) {
            state.SkipWithError("cannot open the document");
            return;
        }
        // A parser that has been given its final piece takes no further document without a reset,
        // so each pass creates its own.
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &seen);
        XML_SetElementHandler(parser, on_start, on_end);
        XML_SetCharacterDataHandler(parser, on_text);
        size_t n;
        bool ok = true;
        // ok is tested first, so a rejected piece ends the loop without another read.
        while (ok && (n = fread(buffer, 1, sizeof buffer, f)) > 0)
            ok = XML_Parse(parser, buffer, static_cast<int>(n), 0) != XML_STATUS_ERROR;
        // The empty piece marked final tells expat that the input has ended; only then can it
        // report a document that stops with elements still open. It is skipped after an earlier
        // error.
        ok = ok && XML_Parse(parser, buffer, 0, 1) != XML_STATUS_ERROR;
        XML_ParserFree(parser);
        fclose(f);
        if (!ok) {
            state.SkipWithError("expat rejected the document");
            return;
        }
    }
    benchmark::DoNotOptimize(seen);
    state.SetBytesProcessed(state.iterations() * file_size(path));
}

// Argument 0: init_data.xml; 1: the 1 MB document.
BENCHMARK(BM_xml_reader)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_pugixml)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_expat)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Registered without an argument, so rows looks it up by its bare name, without the /0 or /1 of
// the others.
BENCHMARK(BM_parse_init_data_file)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Builds six rows: each document against pugixml and against expat, then two for the full record
// parse.
std::vector<BENCH_ROW> rows(const BENCH_RESULTS& r) {
    std::vector<BENCH_ROW> list;
    const char* labels[] = {"10 KB init_data.xml", "1 MB document"};
    for (int arg = 0; arg < 2; ++arg) {
        // Benchmark names carry their argument as a suffix, so argument 1 gives BM_xml_reader/1.
        std::string a = "/" + std::to_string(arg);
        list.push_back(throughput_row(r, std::string("XML reader throughput, ") + labels[arg] + ", vs pugixml",
                                      "BM_xml_reader" + a, "BM_pugixml" + a, 0.75));
        BENCH_ROW expat = throughput_row(r, std::string("XML reader throughput, ") + labels[arg] + ", vs expat",
                                         "BM_xml_reader" + a, "BM_expat" + a, 0.75);
        // Replaces the row's target text, so this comparison is shown as information; the pugixml
        // rows in this loop keep the target they were built with.
        expat.target = "reported";
        list.push_back(expat);
    }
    // The token loop alone does less than the program: parse_init_data_file
    // also fills the record (numbers converted, texts copied and unescaped).
    BENCH_ROW record = throughput_row(r, "parse_init_data_file, 10 KB init_data.xml into APP_INIT_DATA, vs pugixml",
                                      "BM_parse_init_data_file", "BM_pugixml/0", 0.75);
    record.target = "reported";
    list.push_back(record);
    list.push_back(throughput_row(r, "parse_init_data_file vs the XML reader's token loop, 10 KB init_data.xml",
                                  "BM_parse_init_data_file", "BM_xml_reader/0", 0.0));
    list.back().target = "reported";
    return list;
}

// For an instruction count under callgrind (which repeats exactly where
// timings on a shared machine do not): `parser` parses `path` COUNTED_PARSES
// times, and nothing else runs inside this function.
const int COUNTED_PARSES = 100;

// Kept out of line so that it stays a function of its own in the profile and its instructions can
// be told apart from main's. Returns the accumulated count, or -1 when the document cannot be
// opened.
__attribute__((noinline)) long counted_parses(const std::string& parser, const std::string& path) {
    long seen = 0;
    static char buffer[65536];
    for (int i = 0; i < COUNTED_PARSES; ++i) {
        if (parser == "reader") {
            FILE* f = fopen(path.c_str(), "r");
            if (!f) return -1;
            {
                MIO_STREAM in;
                in.attach_file(f);
                XML_READER xp(in);
                while (!xp.next_tag()) ++seen;
            }
            fclose(f);
        } else if (parser == "pugixml") {
            pugi::xml_document doc;
            if (!doc.load_file(path.c_str())) return -1;
            seen += static_cast<long>(walk(doc));
        } else {
            FILE* f = fopen(path.c_str(), "r");
            if (!f) return -1;
            XML_Parser p = XML_ParserCreate(nullptr);
            XML_SetUserData(p, &seen);
            XML_SetElementHandler(p, on_start, on_end);
            XML_SetCharacterDataHandler(p, on_text);
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) XML_Parse(p, buffer, static_cast<int>(n), 0);
            XML_Parse(p, buffer, 0, 1);
            XML_ParserFree(p);
            fclose(f);
        }
    }
    return seen;
}

}  // namespace

// `xml_bench --count-parses=reader|pugixml|expat` runs counted_parses over
// init_data.xml (with the second thread running) instead of the benchmarks.
int main(int argc, char** argv) {
    BENCH_DIR dir("xml");
    init_data_path = GUESTPILOT_BENCH_FIXTURES "/init_data.xml";
    large_path = dir.path() + "/large.xml";
    // Written before the thread starts, so this early return has no thread to join.
    if (!write_whole_file(large_path, large_document())) return 1;

    std::atomic<bool> stop{false};
    std::thread timer([&stop] {
        while (!stop.load()) kavro_sleep(0.1);
    });
    int rc = 0;
    const char COUNT_OPTION[] = "--count-parses=";
    // sizeof counts the terminating null, so one less is the prefix length, 15. The same offset
    // into argv[1] then leaves just the parser name, such as reader.
    if (argc == 2 && strncmp(argv[1], COUNT_OPTION, sizeof COUNT_OPTION - 1) == 0) {
        rc = counted_parses(argv[1] + sizeof COUNT_OPTION - 1, init_data_path) < 0 ? 1 : 0;
    } else {
        rc = run_benchmarks(argc, argv, rows);
    }
    // The flag must be set before join, or the thread would loop forever. It sleeps 0.1 s between
    // checks, so join may wait about that long.
    stop = true;
    timer.join();
    return rc;
}
