"""A one-shot HTTP proxy stand-in: listens on 127.0.0.1, port 0, prints the
port, accepts one request, prints the decoded Proxy-Authorization: Basic
credentials (or "<none>") as a hex line, answers 200 and exits."""
import base64
import socket
import sys

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(30)
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
connection.settimeout(30)
request = b""
while b"\r\n\r\n" not in request:
    chunk = connection.recv(4096)
    if not chunk:
        break
    request += chunk
credentials = None
for line in request.split(b"\r\n"):
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"proxy-authorization":
        scheme, _, token = value.strip().partition(b" ")
        if scheme.lower() == b"basic":
            credentials = base64.b64decode(token)
connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
connection.close()
print(credentials.hex() if credentials is not None else "<none>", flush=True)
