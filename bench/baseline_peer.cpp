// The whole-process benchmark's baseline: the least a program linked
// against the same HTTP and TLS libraries as the tool bridge does to answer
// one line. It posts its first standard-input line to BRELVANE_MCP_URL and
// writes the reply's body as one line.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

size_t collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

int main()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return 1;
    const char* url = std::getenv("BRELVANE_MCP_URL");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url ? url : "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, line.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK)
        return 1;
    std::cout << reply << '\n' << std::flush;
    return 0;
}
