/* Linked into the test programs of a cross build whose tests run under
 * user-mode emulation (qemu-aarch64 for the aarch64 form). The emulator runs
 * one program; when that program starts another of its own architecture (a
 * test starting the VirtualBox or client stand-in, the stand-in starting its
 * guest process), the host's kernel cannot run it, since nothing is
 * registered with binfmt_misc. These definitions of the exec and spawn calls
 * start such a program through the same emulator instead, keeping its argv[0];
 * every other program (the host's shell, QEMU) starts as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "emulator_command.h"  /* emulator_command[]: the program and its options */

extern char** environ;

enum { MAX_ARGUMENTS = 4096 };

static int elf_machine(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Elf64_Ehdr header;
    ssize_t n = read(fd, &header, sizeof header);
    close(fd);
    if (n != (ssize_t)sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return -1;
    return header.e_machine;
}

/* True for a program of this process's own (emulated) architecture: the
 * emulator shows its guest program as /proc/self/exe. */
static int needs_emulator(const char* path) {
    static int own = -2;
    if (own == -2) own = elf_machine("/proc/self/exe");
    return own >= 0 && elf_machine(path) == own;
}

/* execvp's search of PATH for a name without a slash; NULL when not found. */
static const char* search_path(const char* file, char* found, size_t size) {
    if (strchr(file, '/')) return file;
    const char* path = getenv("PATH");
    if (!path) path = "/usr/local/bin:/usr/bin:/bin";
    while (*path) {
        const char* end = strchr(path, ':');
        size_t length = end ? (size_t)(end - path) : strlen(path);
        if (length + 1 + strlen(file) + 1 <= size) {
            memcpy(found, path, length);
            found[length] = '/';
            strcpy(found + length + 1, file);
            if (access(found, X_OK) == 0) return found;
        }
        if (!end) break;
        path = end + 1;
    }
    return NULL;
}

/* The emulator's command line for `path` with `argv`, in `out`; false when too long. */
static int emulated_argv(const char* path, char* const argv[], char** out) {
    size_t n = 0;
    out[n++] = (char*)emulator_command[0];
    out[n++] = (char*)"-0";
    out[n++] = (char*)(argv && argv[0] ? argv[0] : path);
    for (size_t i = 1; emulator_command[i]; ++i) out[n++] = (char*)emulator_command[i];
    out[n++] = (char*)path;
    for (size_t i = 1; argv && argv[0] && argv[i]; ++i) {
        if (n + 2 > MAX_ARGUMENTS) return 0;
        out[n++] = argv[i];
    }
    out[n] = NULL;
    return 1;
}

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

int execve(const char* path, char* const argv[], char* const envp[]) {
    execve_fn real = (execve_fn)next("execve");
    if (!needs_emulator(path)) return real(path, argv, envp);
    char* args[MAX_ARGUMENTS];
    if (!emulated_argv(path, argv, args)) {
        errno = E2BIG;
        return -1;
    }
    return real(args[0], args, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[]) {
    char buffer[PATH_MAX];
    const char* path = search_path(file, buffer, sizeof buffer);
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    return execve(path, argv, envp);
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    spawn_fn real = (spawn_fn)next("posix_spawn");
    if (!needs_emulator(path)) return real(pid, path, actions, attributes, argv, envp);
    char* args[MAX_ARGUMENTS];
    if (!emulated_argv(path, argv, args)) return E2BIG;
    return real(pid, args[0], actions, attributes, args, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    char buffer[PATH_MAX];
    const char* path = search_path(file, buffer, sizeof buffer);
    if (!path) return ((spawn_fn)next("posix_spawnp"))(pid, file, actions, attributes, argv, envp);
    return posix_spawn(pid, path, actions, attributes, argv, envp);
}
