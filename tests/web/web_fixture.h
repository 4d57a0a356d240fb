// A serving session with its web server on a loopback port of its own, over
// an images folder of real files.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

#include "http_client.h"
#include "serving/serving_thread.h"
#include "temp_dir.h"
#include "web/web_server.h"

namespace dorvane::testing {

using Bytes = std::vector<std::uint8_t>;

// Bytes as the text a request body or a reply holds.
inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A body that is not a JSON object gives an empty object, so a lookup in it yields an undefined
// value and the test's expectation decides.
inline QJsonObject JsonOf(const HttpReply& r) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
}

class WebFixture : public ::testing::Test {
 protected:
  // Folder, address and token are set here over whatever the options held; the other options, such
  // as maxWriteBehind, are kept. Port 0 has the system pick a free one, so the real number can be
  // read only after start().
  void StartWeb(std::optional<QByteArray> token = std::nullopt, web::WebOptions options = {}) {
    options.imagesDir = QString::fromStdString(images.path().string());
    options.listen = {QHostAddress(QHostAddress::LocalHost), 0};
    options.token = std::move(token);
    web = std::make_unique<web::WebServer>(session, options);
    const Status started = web->start();
    ASSERT_TRUE(started.ok()) << started.error();
    port = web->port();
  }

  HttpReply Call(const std::string& method, const std::string& target,
                 const std::string& headers = {}, const std::string& body = {}) {
    return Exchange(port, RequestBytes(method, target, headers + auth, body));
  }
  HttpReply PostJson(const std::string& target, const std::string& json) {
    return Call("POST", target, "Content-Type: application/json\r\n", json);
  }
  // The name goes into the path as it stands, so the caller percent-encodes it: "disk%20%251.dsk"
  // stores "disk %1.dsk".
  HttpReply Upload(const std::string& name, const std::string& bytes) {
    return Call("POST", "/api/images/" + name, "Content-Type: application/octet-stream\r\n", bytes);
  }
  QJsonObject State() { return JsonOf(Call("GET", "/api/state")); }
  // Fetches the state afresh on each call. For a drive not listed the object is empty, and its
  // values are undefined, for which isNull() is false.
  QJsonObject Drive(int d) {
    for (const QJsonValue v : State().value("drives").toArray())
      if (v.toObject().value("drive").toInt() == d) return v.toObject();
    return {};
  }

  std::string Image(const std::string& name, const Bytes& contents) {
    return images.File(name, contents);
  }
  // Read from the disk, not the server, so hidden names and subfolders count too. Sorted because
  // directory iteration has no set order.
  [[nodiscard]] std::vector<std::string> FolderNames() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(images.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the web server goes before the session and the folder
  // it was started on.
  TempDir images;
  ServingThread session;
  std::unique_ptr<web::WebServer> web;
  quint16 port = 0;
  std::string auth;  // an Authorization line sent with every call, when set
};

}  // namespace dorvane::testing
