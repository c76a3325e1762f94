"""The screening service: an ASGI application that a language-model gateway calls to learn
whether trades may be sent, with the verdicts of the library (``Screener``).

The application is ``trade_anonymity.service.app.create_app``; this package itself imports
nothing, so that the command line can read the limits without the service's libraries.
"""
