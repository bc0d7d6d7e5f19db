// Driver for bench_vfs_list.sh: the client's side of the folder-listing
// comparison with curl against the same kxcloud.
//   bench_vfs_list fill API N          makes folder "bench" with N files;
//                                      prints its file id
//   bench_vfs_list bodies DIR ID N     writes the SOAP bodies of the
//                                      "listFiles" pages that list N children
//                                      of folder ID (DIR/page.K.xml), and the
//                                      final empty page
//   bench_vfs_list list API ID         lists folder ID through
//                                      HBVFSRPCIterator; prints
//                                      "list CHILDREN PAGES SECONDS"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hbdisc/hbvfs_rpc.h"
#include "io/hbmemstream.h"

namespace {

constexpr const char *kToken = "demo-token";
constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";

int fill(const char *api, int count) {
  HBRef<HBHTTPConnPool> pool(new HBHTTPConnPool(-1, 64));
  HBRef<HBRPCGeneric> rpc(new HBRPCGeneric(api, pool.get()));
  // Creates the folder under parent "0" with type "1". Its id, taken from the reply's "file" map,
  // becomes the parent of every file.
  if (rpc->syncOp("createFile", "valtoken", kToken, "deviceid", kDev, "serviceid", kSvc, "parentid",
                  "0", "filename", "bench", "type", "1", nullptr) != 0) {
    fprintf(stderr, "bench folder: %d\n", rpc->getLastErrorCode());
    return 1;
  }
  HBRef<IHBMap> folder(rpc->getArgumentMap("file"));
  std::string id = IHBMap__getStringAtKey(folder.get(), "fileid");
  for (int i = 0; i < count; i++) {
    // Adding 100000 keeps every name at six digits for counts up to 900000, so the names sort in
    // the order they were created.
    std::string name = "IMG_" + std::to_string(100000 + i) + ".JPG";
    if (rpc->syncOp("createFile", "valtoken", kToken, "deviceid", kDev, "serviceid", kSvc,
                    "parentid", id.c_str(), "filename", name.c_str(), "type", "0", "size", "123456",
                    "mimetype", "image/jpeg", nullptr) != 0) {
      fprintf(stderr, "file %d: %d\n", i, rpc->getLastErrorCode());
      return 1;
    }
  }
  printf("%s\n", id.c_str());
  return 0;
}

int bodies(const char *dir, const char *folder, int count) {
  // Offsets step by HBVFSRPC_PAGE up to and including count, so one more body is written after the
  // last full page. With a page size of 50 and a count of 100, the offsets are 0, 50 and 100,
  // written as page.0 to page.2.
  for (int offset = 0, page = 0; offset <= count; offset += HBVFSRPC_PAGE, page++) {
    std::string at = std::to_string(offset);
    const HBSoapArg_s args[] = {
        {"valtoken", kToken, HBTYPE_STRING},   {"deviceid", kDev, HBTYPE_STRING},
        {"serviceid", kSvc, HBTYPE_STRING},    {"parentid", folder, HBTYPE_STRING},
        {"offset", at.c_str(), HBTYPE_STRING}, {"maxcount", "50", HBTYPE_STRING},
        {"showhidden", "1", HBTYPE_STRING},    {"omitcount", "1", HBTYPE_STRING}};
    IHBMemStream *stream = nullptr;
    if (HBMemStream__new(&stream, nullptr, 0, HBSTREAM_READ | HBSTREAM_WRITE | HBMEMSTREAM_GROW) <
        0)
      return 1;
    // The 8 passed here is the number of entries in args.
    HBSoap__writeRequestBody(stream, "listFiles", args, 8, nullptr);
    void *data;
    uint32_t length;
    // The buffer belongs to the stream, so it is written out before dnref releases the stream.
    stream->getBuffer(&data, &length);
    std::string path = std::string(dir) + "/page." + std::to_string(page) + ".xml";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 1;
    fwrite(data, 1, length, f);
    fclose(f);
    stream->dnref();
  }
  return 0;
}

int list(const char *api, const char *folderID) {
  HBRef<HBHTTPConnPool> pool(new HBHTTPConnPool(-1, 64));
  HBVFSRPC__credentials_t credentials = {HBVFSRPC_CREDENTIALS_TOKEN, kToken, nullptr};
  HBRef<HBVFSRPC> vfs;
  if (HBVFSRPC__new(vfs.out(), &credentials, nullptr, nullptr, kDev, kSvc, nullptr, api, api,
                    pool.get(), 0) < 0)
    return 1;
  IHBMetadataFile *folder = nullptr;
  if (vfs->getFileByID(kSvc, folderID, 0, &folder) < 0) return 1;
  // The timing starts after the folder lookup, so only the paging through the children is
  // measured.
  auto start = std::chrono::steady_clock::now();
  IHBIter *children = nullptr;
  if (folder->iterateChildren(&children, 0, nullptr, nullptr, 0, 0) < 0) return 1;
  int count = 0;
  for (;;) {
    hbtype_t type = HBTYPE_ANY;
    void *child = nullptr;
    brerror_t rc = children->getNext(&type, &child);
    // BRERROR_OUT_OF_RANGE marks the end of the children; any other negative result is a real
    // failure.
    if (rc == BRERROR_OUT_OF_RANGE) break;
    if (rc < 0) {
      fprintf(stderr, "child %d: %d\n", count, rc);
      return 1;
    }
    // Each child is released as soon as it has been counted; only the count is kept.
    static_cast<IHBMetadataFile *>(child)->dnref();
    count++;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // pagesFetched comes from the concrete iterator type, so the IHBIter returned by iterateChildren
  // is cast down to reach it.
  printf("list %d %d %.4f\n", count, static_cast<HBVFSRPCIterator *>(children)->pagesFetched(),
         seconds);
  children->dnref();
  folder->dnref();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // atoi turns a count that is not a number into 0.
  if (argc == 4 && strcmp(argv[1], "fill") == 0) return fill(argv[2], atoi(argv[3]));
  if (argc == 5 && strcmp(argv[1], "bodies") == 0) return bodies(argv[2], argv[3], atoi(argv[4]));
  if (argc == 4 && strcmp(argv[1], "list") == 0) return list(argv[2], argv[3]);
  fprintf(stderr, "usage: bench_vfs_list fill API N | bodies DIR ID N | list API ID\n");
  return 2;
}
