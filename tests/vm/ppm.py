"""Binary PPM (P6) screenshots, as grim writes them, for the VM cases' pixel checks."""


def read(path):
    """(width, height, pixels): three bytes a pixel, rows top to bottom."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    return int(fields[1]), int(fields[2]), data[pos + 1:]
