"""How the tests' servers tell their port: the test program waits for the file
`port` in the state folder, written whole (renamed into place) once the
server listens, then the server serves until it is stopped."""
import os


def serve_announced(server, state_dir):
    tmp = os.path.join(state_dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(state_dir, "port"))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
