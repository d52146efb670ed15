/* A stand-in for the desktop program in the installer tests, built with
 * -DVERSION="x.y.z": small, quick to build in any version, and as careless
 * with descriptors as a program can be.
 *
 *   --report-install  writes the install record as the program does
 *                     (Version, InstallDir) and exits; exits 1 when
 *                     $HOME/report-fails exists
 *   (no argument)     notes its open descriptors in $HOME/fds-VERSION, then,
 *                     when $HOME/offer-VERSION.run exists, takes that file,
 *                     starts it with "/S" "/UPDATE" through a descriptor as the
 *                     program's updater does (every descriptor inherited) and
 *                     quits; otherwise stays until it is ended. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void path_of(char* out, size_t n, const char* a, const char* b) { snprintf(out, n, "%s%s", a, b); }

static int mkdirs(const char* path) {
  char p[PATH_MAX];
  snprintf(p, sizeof p, "%s", path);
  for (char* s = p + 1; *s; s++) {
    if (*s != '/') continue;
    *s = 0;
    if (mkdir(p, 0755) != 0 && errno != EEXIST) return -1;
    *s = '/';
  }
  return mkdir(p, 0755) == 0 || errno == EEXIST ? 0 : -1;
}

static void json_string(FILE* f, const char* s) {
  fputc('"', f);
  for (; *s; s++) {
    if (*s == '"' || *s == '\\')
      fprintf(f, "\\%c", *s);
    else if ((unsigned char)*s < 0x20)
      fprintf(f, "\\u%04x", *s);
    else
      fputc(*s, f);
  }
  fputc('"', f);
}

static int report_install(const char* home) {
  char p[PATH_MAX], key[PATH_MAX], exe[PATH_MAX], tmp[PATH_MAX + 8];
  path_of(p, sizeof p, home, "/report-fails");
  if (access(p, F_OK) == 0) return 1;
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = 0;
  *strrchr(exe, '/') = 0;
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/')
    snprintf(key, sizeof key, "%s/SolvaneDownloader/registry", config);
  else
    snprintf(key, sizeof key, "%s/.config/SolvaneDownloader/registry", home);
  strncat(key, "/software/solvane tech/solvane downloader", sizeof key - strlen(key) - 1);
  if (mkdirs(key) != 0) return 1;
  snprintf(p, sizeof p, "%s/values.json", key);
  snprintf(tmp, sizeof tmp, "%s.new", p);
  FILE* f = fopen(tmp, "w");
  if (!f) return 1;
  fprintf(f, "{\n  \"InstallDir\": {\n    \"data\": ");
  json_string(f, exe);
  fprintf(f, ",\n    \"type\": \"string\"\n  },\n  \"Version\": {\n    \"data\": \"%s\",\n", VERSION);
  fprintf(f, "    \"type\": \"string\"\n  }\n}\n");
  if (fclose(f) != 0) return 1;
  return rename(tmp, p) == 0 ? 0 : 1;
}

static void note_descriptors(const char* home) {
  char p[PATH_MAX], link[PATH_MAX], target[PATH_MAX];
  snprintf(p, sizeof p, "%s/fds-%s", home, VERSION);
  FILE* f = fopen(p, "w");
  if (!f) return;
  DIR* d = opendir("/proc/self/fd");
  if (d) {
    struct dirent* e;
    while ((e = readdir(d))) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d) || atoi(e->d_name) == fileno(f)) continue;
      snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = 0;
      fprintf(f, "%s %s\n", e->d_name, target);
    }
    closedir(d);
  }
  fclose(f);
}

int main(int argc, char** argv) {
  const char* home = getenv("HOME");
  if (!home) return 2;
  if (argc > 1 && strcmp(argv[1], "--report-install") == 0) return report_install(home);
  if (argc > 1) return 2;
  note_descriptors(home);
  char offer[PATH_MAX], taken[PATH_MAX + 8];
  snprintf(offer, sizeof offer, "%s/offer-%s.run", home, VERSION);
  snprintf(taken, sizeof taken, "%s.taken", offer);
  if (rename(offer, taken) == 0) {
    int fd = open(taken, O_RDONLY); /* inherited, as everything else */
    if (fd < 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      char self[64];
      snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      execl(self, self, "/S", "/UPDATE", (char*)NULL);
      _exit(127);
    }
    /* Quits a moment later, as the program does after starting the installer. */
    usleep(300 * 1000);
    return pid > 0 ? 0 : 1;
  }
  for (int i = 0; i < 600; i++) sleep(1);
  return 0;
}
