// A tool that prints 64 KB on its standard output and ends: the larger of the
// two outputs the spawn benchmark captures.
#include <unistd.h>

#include <cstring>

int main() {
    static char text[65536];
    for (size_t i = 0; i < sizeof text; ++i) text[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
    size_t done = 0;
    while (done < sizeof text) {
        ssize_t n = write(1, text + done, sizeof text - done);
        if (n <= 0) return 1;
        done += static_cast<size_t>(n);
    }
    return 0;
}
