"""The two applications of bench/orlan_asgi_bench.py, importable by uvicorn workers:
`orlan_app` (an Orlan application behind OrlanAsgiApp) and `fastapi_app`, with the same three
routes: a JSON echo reading a path capture, a query parameter and a header; a chain of three
cached dependencies; a multipart upload."""


def settings():
    return {"region": "eu"}


def orlan_application():
    from rudivir import Orlan
    from rudivir.orlan.asgi import OrlanAsgiApp
    from rudivir.orlan.extractors import Depends, Multipart, Path, Query, TypedHeader

    def pool(cfg=Depends(settings)):
        return {"pool": cfg["region"]}

    def session(p=Depends(pool), cfg=Depends(settings)):
        return {"session": p["pool"], "region": cfg["region"]}

    def echo(item_id: Path[int], q: Query, x_token: TypedHeader, body):
        return {"id": item_id, "q": q.get("q"), "token": x_token, "body": body}

    def deps(s=Depends(session), p=Depends(pool), cfg=Depends(settings)):
        return {"s": s, "p": p, "cfg": cfg}

    def upload(form: Multipart):
        f = form.field("file")
        return {"size": f.size, "name": f.filename}

    app = Orlan()
    app.endpoint_extract("echo", "/echo/{item_id}", ["POST"], echo)
    app.endpoint_extract("deps", "/deps", ["GET"], deps)
    app.endpoint_extract("upload", "/upload", ["POST"], upload)
    return OrlanAsgiApp(app)


def fastapi_application():
    from fastapi import Depends, FastAPI, File, Header, UploadFile

    app = FastAPI()

    def pool(cfg=Depends(settings)):
        return {"pool": cfg["region"]}

    def session(p=Depends(pool), cfg=Depends(settings)):
        return {"session": p["pool"], "region": cfg["region"]}

    @app.post("/echo/{item_id}")
    def echo(item_id: int, body: dict, q: str = None, x_token: str = Header(None)):
        return {"id": item_id, "q": q, "token": x_token, "body": body}

    @app.get("/deps")
    def deps(s=Depends(session), p=Depends(pool), cfg=Depends(settings)):
        return {"s": s, "p": p, "cfg": cfg}

    @app.post("/upload")
    async def upload(file: UploadFile = File(...)):
        data = await file.read()
        return {"size": len(data), "name": file.filename}

    return app


def __getattr__(name):
    # Each worker builds only the application it serves.
    if name == "orlan_app":
        return orlan_application()
    if name == "fastapi_app":
        return fastapi_application()
    raise AttributeError(name)
